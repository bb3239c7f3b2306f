#include "download/download.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/console.h"
#include "base/platform.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "download/arrivals.h"
#include "download/progress.h"
#include "download/resume.h"
#include "download/transfer.h"
#include "files/copy_buffer.h"
#include "files/file_io.h"
#include "net/http_client.h"

namespace kestrova {

namespace {}  // namespace

// Asks with HEAD whether the file is large and served in byte ranges. Every failure only
// means "no".
Probe probeFile(std::string_view url) {
    Deadline deadline(kHeadProbeTimeout);
    HttpRequest request{.method = "HEAD", .url = std::string(url)};
    request.headers = {
        {"User-Agent", std::string(kDownloadUserAgent)},
        {"Accept-Encoding", "identity"},
    };
    auto response = httpSend(request, deadline);
    if (!response) return {};
    response->close();
    if (response->statusCode != 200) return {};
    const auto ranges = findHeader(response->headers, "Accept-Ranges");
    Probe result{.length = response->contentLength, .validator = validatorOf(response->headers)};
    result.ranged = ranges && toLowerAscii(*ranges).find("bytes") != std::string::npos;
    if (result.ranged && response->contentLength >= kParallelMinSize) {
        result.rangedLength = response->contentLength;
    }
    return result;
}

namespace {

// "404 Not Found": the code and the reason, as a status line carries them.
std::string statusLine(const HttpResponse& response) {
    std::string line = std::to_string(response.statusCode);
    if (!response.statusText.empty()) line += " " + response.statusText;
    return line;
}

// One stream from the first byte, or from where a partial download stopped.
struct Stream {
    const DownloadJob& job;
    std::string workPath;
    std::optional<File> file;
    std::int64_t held = 0;    // bytes written from the start of the file
    std::int64_t total = -1;  // from the first answer
    std::string validator;    // likewise; "" when the stream cannot be continued
    bool ranged = false;      // the server serves this file in byte ranges
    progressWriter progress;
    std::int64_t lastFlush = 0;

    PartialRecord record() const {
        return {.url = job.identity,
                .validator = validator,
                .size = total,
                .sha256 = toLowerAscii(job.options.expectedSha256),
                .file = workPath.substr(workPath.find_last_of("/\\") + 1),
                .writtenAt = unixNanos() / 1'000'000'000,
                .ranges = {{0, total - 1, held}}};
    }
    bool resumable() const { return ranged && !validator.empty() && total > 0; }

    void maybeFlush() {
        if (!job.keeps() || !resumable()) return;
        const std::int64_t now = unixNanos() / 1'000'000;
        if (now - lastFlush < kRecordFlushInterval.count()) return;
        lastFlush = now;
        // The bytes the record counts reach the disk before the record does: after a power cut
        // a record must not claim a part that holds zeros.
        const PartialRecord counted = record();
        if (file && file->flush())
            (void)writePartialRecord(partialRecordPath(job.destPath), counted);
    }

    // Counts what the bar has not shown yet: after a restart from the first byte, the bar
    // waits until the stream is past the most it showed.
    void count(std::span<const char> chunk) {
        const std::int64_t beyond = held - progress.downloaded;
        if (beyond > 0) progress.Write(chunk.last(static_cast<std::size_t>(beyond)));
    }

    // One request; returns when the body ended or failed. `accepted` becomes true with the
    // first answer that brings the file.
    Status fetch(Deadline& deadline, bool& accepted) {
        HttpRequest request{.method = "GET", .url = job.url};
        request.headers = {
            {"User-Agent", std::string(kDownloadUserAgent)},
            {"Cache-Control", "no-cache"},
            {"Pragma", "no-cache"},
            {"Accept-Encoding", "identity"},
        };
        const bool resuming = held > 0;
        if (resuming) {
            request.headers.push_back(
                {"Range", strfmt("bytes=%lld-", static_cast<long long>(held))});
            // Another file, or one the server no longer names so, comes whole (200).
            request.headers.push_back({"If-Range", validator});
        }
        auto response = httpSend(request, deadline);
        if (!response) return std::unexpected(response.error());
        if (resuming && response->statusCode == 206) {
            const RangeCheck check = checkRangeAnswer(*response, held, total - 1, total, validator);
            if (check.fit != RangeFit::Fits) {
                // Not the rest of the file held: the next request starts over.
                held = 0;
                if (job.options.arrivals) job.options.arrivals->drop();
                return std::unexpected(makeError(check.error));
            }
        } else if (response->statusCode == 200) {
            // The whole file: what was held is dropped, and this answer names the file now.
            // Readers let go of the old bytes before they are cut off.
            if (held > 0 && job.options.arrivals) job.options.arrivals->drop();
            held = 0;
            if (file) {
                if (auto st = file->setLength(0); !st) return st;
            }
            total = response->contentLength;
            if (job.options.maxSize > 0 && total > job.options.maxSize) {
                return std::unexpected(
                    oversizeError(job.options.maxSize, job.options.maxSizeIsLimit));
            }
            validator = validatorOf(response->headers);
            const auto ranges = findHeader(response->headers, "Accept-Ranges");
            ranged = ranges && toLowerAscii(*ranges).find("bytes") != std::string::npos;
            progress.total = total;
        } else {
            return std::unexpected(makeError(
                strfmt("HTTP %d: %s", response->statusCode, statusLine(*response).c_str())));
        }
        accepted = true;
        if (!file) {
            auto opened = openFile(workPath, OpenMode::WriteTruncate, 0666);
            if (!opened) return std::unexpected(opened.error());
            file = std::move(*opened);
        }
        // The file from its first byte: a new start for those who follow it.
        if (held == 0 && job.options.arrivals) job.options.arrivals->begin(workPath, total);
        PooledCopyBuffer buffer;
        for (;;) {
            auto n = response->read(buffer.span());
            if (!n) return std::unexpected(n.error());
            if (*n == 0) break;
            if (job.options.maxSize > 0 &&
                held + static_cast<std::int64_t>(*n) > job.options.maxSize) {
                return std::unexpected(
                    oversizeError(job.options.maxSize, job.options.maxSizeIsLimit));
            }
            const auto chunk = buffer.span().first(*n);
            if (auto st = file->writeAt(chunk, held); !st) return st;
            if (job.options.arrivals) {
                job.options.arrivals->add(held, static_cast<std::int64_t>(*n));
            }
            held += static_cast<std::int64_t>(*n);
            count(chunk);
            maybeFlush();
        }
        // A body longer than the file it names would mean another file.
        if (total >= 0 && held > total)
            return std::unexpected(makeError("body longer than announced"));
        return {};
    }
};

// `shown`: what a parallel attempt before it showed; the bar stays there until the stream
// passes it.
Status downloadSingleStream(const DownloadJob& job, std::int64_t shown) {
    Deadline deadline(kDownloadTimeout);
    Stream s{.job = job, .progress = {.label = job.label}};
    const std::string recordPath = partialRecordPath(job.destPath);
    // A partial stream of this same file is continued; whether the server still has that
    // file, its answer to If-Range tells.
    if (job.keeps()) {
        auto record = readPartialRecord(recordPath);
        const PartialWanted wanted{.url = job.identity,
                                   .sha256 = job.options.expectedSha256,
                                   .size = -1,
                                   .nowSeconds = unixNanos() / 1'000'000'000};
        const bool fits = record && record->ranges.size() == 1 &&
                          (job.options.maxSize <= 0 || record->size <= job.options.maxSize) &&
                          recordFits(job.destPath, *record, wanted);
        if (fits) {
            s.workPath = recordedDownloadPath(job.destPath, *record);
            if (auto opened = openFile(s.workPath, OpenMode::WriteExisting, 0666)) {
                s.file = std::move(*opened);
                s.held = record->ranges[0].done;
                s.total = record->size;
                s.validator = record->validator;
                s.ranged = true;
                s.progress.total = s.total;
            }
        }
        if (!s.file) discardPartial(job.destPath);
    }
    if (!s.file) s.workPath = freshDownloadPath(job.destPath, job.keeps());

    bool accepted = s.held > 0;  // a resumed stream's total is known from its record
    if (s.held > 0 && job.options.arrivals) {
        job.options.arrivals->begin(s.workPath, s.total);
        job.options.arrivals->add(0, s.held);
    }
    if (s.held > 0) {
        // Resumed bytes count from the start.
        s.progress.downloaded = s.held;
        s.progress.Write({});
    }
    s.progress.downloaded = std::max(s.progress.downloaded, shown);
    std::int64_t best = s.held;
    int misses = 0;
    Status result;
    // A record that counts the whole file: nothing is left to ask for (a range past the end
    // would only be refused), and the caller's digest check decides whether it is whole.
    const bool complete = s.held > 0 && s.held == s.total;
    for (; !complete;) {
        const bool wasAccepted = accepted;
        result = s.fetch(deadline, accepted);
        if (result && (s.total < 0 || s.held == s.total)) break;
        if (result) result = std::unexpected(makeError("body ended early"));
        // The first answer's errors go back unchanged.
        if (!wasAccepted && (!accepted || s.held == 0)) break;
        if (s.held > best) {
            best = s.held;
            misses = 0;
        }
        ++misses;
        if (!s.resumable() || best == 0 || misses > kResumeTries || !deadline.check()) break;
        if (!pauseUnder(deadline, kResumePause * (1 << (misses - 1)))) break;
    }
    Status closed;
    if (s.file) {
        // A partial download kept for later counts only bytes that are on the disk.
        if (!result && job.keeps()) closed = s.file->flush();
        const Status close = s.file->close();
        if (closed) closed = close;
    }
    if (result && !closed) result = closed;
    if (result) result = moveIntoPlace(s.workPath, job.destPath);
    if (result) {
        if (job.options.arrivals) job.options.arrivals->complete(job.destPath);
        (void)removeFile(recordPath);
        consoleWrite("\n");
        return {};
    }
    if (job.options.arrivals) job.options.arrivals->drop();
    if (job.keeps() && s.resumable() && s.held > 0 && closed &&
        writePartialRecord(recordPath, s.record())) {
        return result;
    }
    (void)removeFile(s.workPath);
    (void)removeFile(recordPath);
    return result;
}

}  // namespace

Error oversizeError(std::int64_t maxSize, bool limit) {
    return makeError(strfmt(limit ? "сервер отдаёт больше допустимого размера файла (%lld байт)"
                                  : "сервер отдаёт больше подписанного размера файла (%lld байт)",
                            static_cast<long long>(maxSize)),
                     ErrorKind::Invalid);
}

Status downloadFileWithProgress(std::string_view url, std::string_view destPath,
                                std::string_view label) {
    return downloadFileWithProgress(url, destPath, label, DownloadOptions{});
}

Status downloadFileWithProgress(std::string_view url, std::string_view destPath,
                                std::string_view label, const DownloadOptions& options) {
    const DownloadJob job{.url = std::string(url),
                          .destPath = std::string(destPath),
                          .label = std::string(label),
                          .options = options,
                          .identity = resumeIdentity(url)};
    const Probe found = probeFile(url);
    if (options.maxSize > 0 && found.length > options.maxSize)
        return std::unexpected(oversizeError(options.maxSize, options.maxSizeIsLimit));
    // A failed parallel attempt has removed its file, or kept it for a later call; the single
    // stream starts over.
    std::int64_t shown = 0;
    if (found.rangedLength >= kParallelMinSize &&
        downloadRanges(job, found.rangedLength, kParallelRanges, found.validator, &shown)) {
        return {};
    }
    return downloadSingleStream(job, shown);
}

}  // namespace kestrova
