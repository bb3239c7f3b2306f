#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/platform.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "download/arrivals.h"
#include "download/download.h"
#include "download/progress.h"
#include "download/resume.h"
#include "download/transfer.h"
#include "files/copy_buffer.h"
#include "files/file_io.h"
#include "net/http_client.h"

namespace kestrova {

namespace {

struct RangeState {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::atomic<std::int64_t> done{0};  // next byte to fetch; every byte before it is written
};

// What the calling thread shares with its range tasks; it outlives all of them.
struct RangeDownload {
    const DownloadJob* job = nullptr;
    std::string validator;  // from the probe; "" when there is none, then nothing is resumed
    std::int64_t total = 0;
    std::int64_t wanted = 0;  // bytes of all ranges together: what the progress counts to
    std::string workPath;
    File* file = nullptr;
    Deadline* deadline = nullptr;
    std::unique_ptr<RangeState[]> ranges;
    int rangeCount = 0;
    std::atomic<std::int64_t> held{0};   // bytes written and still counted
    std::atomic<std::int64_t> shown{0};  // the most ever reported: the bar never goes back
    std::atomic<std::int64_t> lastReport{0};
    std::atomic<std::int64_t> lastFlush{0};
    std::mutex flushMu;
    std::atomic<bool> changed{false};  // the server's file is another one now
    std::once_flag firstErrorOnce;
    std::optional<Error> firstError;  // read only after every task has ended
};

std::int64_t nowMillis() {
    return unixNanos() / 1'000'000;
}

// The tail fetched first: what was asked, but at most an eighth of the file, and never so much
// that a range would be empty.
std::int64_t tailLength(std::int64_t wanted, std::int64_t total, int ranges) {
    if (wanted <= 0) return 0;
    const std::int64_t tail = std::min(wanted, total / 8);
    return total - tail >= ranges ? tail : 0;
}

// The first failure wins and stops the other ranges through the shared deadline; theirs
// (cancellation errors, mostly) are dropped.
void recordError(RangeDownload& d, Error error) {
    std::call_once(d.firstErrorOnce, [&] {
        d.firstError = std::move(error);
        d.deadline->cancel();
    });
}

PartialRecord snapshot(const RangeDownload& d) {
    PartialRecord r{.url = d.job->identity,
                    .validator = d.validator,
                    .size = d.total,
                    .sha256 = toLowerAscii(d.job->options.expectedSha256),
                    .file = d.workPath.substr(d.workPath.find_last_of("/\\") + 1),
                    .writtenAt = unixNanos() / 1'000'000'000};
    for (int i = 0; i < d.rangeCount; ++i) {
        const RangeState& s = d.ranges[i];
        r.ranges.push_back({s.start, s.end, s.done.load()});
    }
    return r;
}

// At most once a second, by whichever task comes first; a failed write waits for the next.
void maybeFlush(RangeDownload& d) {
    if (!d.job->keeps() || d.validator.empty()) return;
    const std::int64_t now = nowMillis();
    std::int64_t last = d.lastFlush.load();
    if (now - last < kRecordFlushInterval.count()) return;
    if (!d.lastFlush.compare_exchange_strong(last, now)) return;
    std::unique_lock lock(d.flushMu, std::try_to_lock);
    if (!lock) return;
    // The counts are taken first and the data flushed after: every byte the record counts was
    // written before the flush began, so it is on the disk before the record.
    const PartialRecord counted = snapshot(d);
    if (d.file->flush()) (void)writePartialRecord(partialRecordPath(d.job->destPath), counted);
}

void countBytes(RangeDownload& d, std::int64_t n) {
    const std::int64_t now = d.held.fetch_add(n) + n;
    std::int64_t shown = d.shown.load();
    while (now > shown && !d.shown.compare_exchange_weak(shown, now)) {
    }
    if (now >= shown) updateDownloadProgressUI(now, d.wanted, d.job->label, d.lastReport);
}

struct RangeFailure {
    Error error;
    bool changed = false;
};

// One request for the rest of the range. Returns when the range is full or the request failed.
std::optional<RangeFailure> fetchRest(RangeDownload& d, RangeState& r) {
    const std::int64_t from = r.done.load();
    HttpRequest request{.method = "GET", .url = d.job->url};
    request.headers = {
        {"User-Agent", std::string(kDownloadUserAgent)},
        {"Cache-Control", "no-cache"},
        {"Accept-Encoding", "identity"},
        {"Range",
         strfmt("bytes=%lld-%lld", static_cast<long long>(from), static_cast<long long>(r.end))},
    };
    // Bytes held from before: the server must send the rest of that same file, or all of it.
    if (from > r.start) request.headers.push_back({"If-Range", d.validator});
    auto response = httpSend(request, *d.deadline);
    if (!response) return RangeFailure{response.error()};
    const RangeCheck check = checkRangeAnswer(*response, from, r.end, d.total, d.validator);
    if (check.fit != RangeFit::Fits) {
        if (check.fit == RangeFit::Refused && from > r.start) {
            // What this range holds cannot be continued: it starts again, the others keep theirs.
            // Its bytes will be written anew, so readers of them start over too.
            if (d.job->options.arrivals) d.job->options.arrivals->drop();
            d.held.fetch_sub(from - r.start);
            r.done.store(r.start);
        }
        return RangeFailure{makeError(check.error), check.fit == RangeFit::Changed};
    }
    PooledCopyBuffer buffer;  // returned before the body closes
    const std::int64_t expected = r.end - from + 1;
    std::int64_t written = 0;
    while (written < expected) {
        auto n = response->read(buffer.span());
        if (!n) return RangeFailure{n.error()};
        if (*n == 0) break;
        // Bytes beyond the range are the server's surplus: dropped.
        const auto take = static_cast<std::size_t>(std::min<std::int64_t>(*n, expected - written));
        if (auto st = d.file->writeAt(buffer.span().first(take), from + written); !st) {
            return RangeFailure{st.error()};
        }
        if (d.job->options.arrivals) {
            d.job->options.arrivals->add(from + written, static_cast<std::int64_t>(take));
        }
        written += static_cast<std::int64_t>(take);
        r.done.store(from + written);
        countBytes(d, static_cast<std::int64_t>(take));
        maybeFlush(d);
    }
    if (written != expected) {
        return RangeFailure{
            makeError(strfmt("incomplete range chunk: %lld != %lld",
                             static_cast<long long>(written), static_cast<long long>(expected)))};
    }
    return std::nullopt;
}

void runRange(RangeDownload& d, RangeState& r) {
    std::int64_t best = r.done.load();  // the furthest this range has come
    int misses = 0;                     // failures in a row that brought nothing new
    while (r.done.load() <= r.end) {
        auto failure = fetchRest(d, r);
        if (!failure) continue;
        if (failure->changed) {
            d.changed.store(true);
            return recordError(d, std::move(failure->error));
        }
        if (r.done.load() > best) {
            best = r.done.load();
            misses = 0;
        }
        ++misses;
        // Another range's failure, or the deadline: no use asking again.
        const bool stopped = !d.deadline->check();
        // Only a range that has held bytes is asked again, and only for a file the server names.
        if (stopped || d.validator.empty() || best == r.start || misses > kResumeTries) {
            return recordError(d, std::move(failure->error));
        }
        if (auto st = pauseUnder(*d.deadline, kResumePause * (1 << (misses - 1))); !st) {
            return recordError(d, std::move(failure->error));
        }
    }
}

}  // namespace

Status downloadRanges(const DownloadJob& job, std::int64_t total, int ranges,
                      const std::string& validator, std::int64_t* shown) {
    if (ranges <= 0 || total < ranges) {
        return std::unexpected(makeError(
            strfmt("cannot split %lld bytes into %d ranges", static_cast<long long>(total), ranges),
            ErrorKind::Invalid));
    }
    RangeDownload d;
    d.job = &job;
    d.validator = validator;
    d.total = total;
    d.wanted = total;

    // A partial download of this same file is continued, with its own ranges.
    const std::string recordPath = partialRecordPath(job.destPath);
    std::optional<PartialRecord> record;
    if (job.keeps() && !validator.empty()) record = readPartialRecord(recordPath);
    const PartialWanted wanted{.url = job.identity,
                               .sha256 = job.options.expectedSha256,
                               .size = total,
                               .validator = validator,
                               .nowSeconds = unixNanos() / 1'000'000'000};
    Result<File> file = std::unexpected(makeError("not opened"));
    if (record && recordFits(job.destPath, *record, wanted)) {
        d.workPath = recordedDownloadPath(job.destPath, *record);
        file = openFile(d.workPath, OpenMode::WriteExisting, 0666);
        if (file && !file->setLength(total)) file = std::unexpected(makeError("not sized"));
        if (!file) record.reset();
    } else {
        record.reset();
    }
    if (!record) {
        if (job.keeps()) discardPartial(job.destPath);
        // A name never used before: a file just deleted may still hold its name on Windows.
        d.workPath = freshDownloadPath(job.destPath, job.keeps());
        file = openFile(d.workPath, OpenMode::ReadWriteTruncate, 0666);
        if (!file) return std::unexpected(file.error());
        if (auto sized = file->setLength(total); !sized) {
            (void)file->close();
            (void)removeFile(d.workPath);
            return sized;
        }
    }

    if (record) {
        d.rangeCount = static_cast<int>(record->ranges.size());
    } else {
        d.rangeCount = ranges;
    }
    // The tail a reader needs first is a range of its own, fetched before the others; the
    // others share what comes before it.
    const std::int64_t tail = record ? 0 : tailLength(job.options.tailFirst, total, ranges);
    if (!record && tail > 0) d.rangeCount = ranges + 1;
    d.ranges = std::make_unique<RangeState[]>(static_cast<std::size_t>(d.rangeCount));
    const std::int64_t body = total - tail;
    const std::int64_t size = body / ranges;
    for (int i = 0; i < d.rangeCount; ++i) {
        RangeState& r = d.ranges[i];
        if (record) {
            const PartRange& p = record->ranges[static_cast<std::size_t>(i)];
            r.start = p.start;
            r.end = p.end;
            r.done.store(p.done);
        } else if (i == ranges) {
            r.start = body;
            r.end = total - 1;
            r.done.store(r.start);
        } else {
            r.start = i * size;
            r.end = i == ranges - 1 ? body - 1 : r.start + size - 1;
            r.done.store(r.start);
        }
        d.held.fetch_add(r.done.load() - r.start);
    }
    DownloadArrivals* arrivals = job.options.arrivals;
    if (arrivals) {
        arrivals->begin(d.workPath, total);
        for (int i = 0; i < d.rangeCount; ++i) {
            const RangeState& r = d.ranges[i];
            arrivals->add(r.start, r.done.load() - r.start);
        }
    }
    // Resumed bytes count from the start: the bar shows them at once.
    d.shown.store(d.held.load());

    Deadline deadline(kDownloadTimeout);
    d.file = &*file;
    d.deadline = &deadline;
    // The tail, a range of its own, goes out with the others: waiting for it first cost the
    // whole install its time (a tenth of a second at 4 MiB/s a connection), and a reader waits
    // for its bytes anyway. A failed tail fails the download as any range does.
    std::vector<std::thread> tasks;
    tasks.reserve(static_cast<std::size_t>(d.rangeCount));
    for (int i = 0; i < d.rangeCount; ++i) {
        tasks.emplace_back(runRange, std::ref(d), std::ref(d.ranges[i]));
    }
    for (std::thread& t : tasks) t.join();
    if (shown) *shown = d.shown.load();

    Status result;
    // A partial download kept for later counts only bytes that are on the disk.
    Status closed = d.firstError && job.keeps() ? file->flush() : Status{};
    if (const Status close = file->close(); closed) closed = close;
    if (d.firstError) {
        result = std::unexpected(std::move(*d.firstError));
    } else if (!closed) {
        result = closed;
    } else {
        result = moveIntoPlace(d.workPath, job.destPath);
    }
    if (result) {
        if (arrivals) arrivals->complete(job.destPath);
        (void)removeFile(recordPath);
        consoleWrite("\n");
        return {};
    }
    if (arrivals) arrivals->drop();
    // Kept for a later call when it may be continued: the same file, some of it written.
    const bool keep = job.keeps() && !validator.empty() && !d.changed.load() && d.firstError &&
                      closed && d.held.load() > 0;
    if (keep && writePartialRecord(recordPath, snapshot(d))) return result;
    (void)removeFile(d.workPath);
    (void)removeFile(recordPath);
    return result;
}

Status downloadFileSpans(std::string_view url, std::string_view destPath, std::string_view label,
                         std::int64_t total, const std::vector<FileSpan>& spans,
                         const DownloadOptions& options) {
    DownloadJob job{.url = std::string(url),
                    .destPath = std::string(destPath),
                    .label = std::string(label),
                    .options = options,
                    .identity = resumeIdentity(url)};
    job.options.keepPartial = false;
    // The spans are parts of the file the server has now: it must serve that file in ranges,
    // at that length.
    const Probe found = probeFile(url);
    if (!found.ranged) {
        return std::unexpected(makeError("the server does not serve this file in byte ranges"));
    }
    if (found.length != total) {
        return std::unexpected(
            makeError(strfmt("the server's file has %lld bytes, not %lld",
                             static_cast<long long>(found.length), static_cast<long long>(total))));
    }
    RangeDownload d;
    d.job = &job;
    d.validator = found.validator;
    d.total = total;
    d.rangeCount = static_cast<int>(spans.size());
    d.ranges = std::make_unique<RangeState[]>(spans.size());
    std::int64_t end = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        const FileSpan& s = spans[i];
        if (s.first < end || s.last < s.first || s.last >= total) {
            return std::unexpected(makeError("file spans out of order", ErrorKind::Invalid));
        }
        end = s.last + 1;
        d.ranges[i].start = s.first;
        d.ranges[i].end = s.last;
        d.ranges[i].done.store(s.first);
        d.wanted += s.last - s.first + 1;
    }
    d.workPath = freshDownloadPath(job.destPath, false);
    auto file = openFile(d.workPath, OpenMode::ReadWriteTruncate, 0666);
    if (!file) return std::unexpected(file.error());
    const RemoveOnExit work{d.workPath};  // gone once moved into place
    if (auto sized = file->setLength(total); !sized) return sized;

    Deadline deadline(kDownloadTimeout);
    d.file = &*file;
    d.deadline = &deadline;
    // A few requests at once, each taking the next span when done with one.
    std::atomic<size_t> next{0};
    const auto worker = [&] {
        for (size_t i; (i = next.fetch_add(1)) < spans.size();) {
            runRange(d, d.ranges[i]);
            if (!deadline.check()) return;
        }
    };
    const size_t workers = std::min<size_t>(spans.size(), kParallelRanges);
    std::vector<std::thread> tasks;
    for (size_t w = 0; w < workers; ++w) tasks.emplace_back(worker);
    for (std::thread& t : tasks) t.join();
    const Status closed = file->close();
    if (d.firstError) return std::unexpected(std::move(*d.firstError));
    if (!closed) return closed;
    if (Status moved = moveIntoPlace(d.workPath, job.destPath); !moved) return moved;
    consoleWrite("\n");
    return {};
}

Status downloadParallelRanges(std::string_view url, std::string_view destPath,
                              std::string_view label, std::int64_t total, int ranges) {
    const DownloadJob job{.url = std::string(url),
                          .destPath = std::string(destPath),
                          .label = std::string(label),
                          .identity = resumeIdentity(url)};
    return downloadRanges(job, total, ranges, std::string());
}

}  // namespace kestrova
