#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/strfmt.h"
#include "files/copy_buffer.h"
#include "download/download.h"
#include "files/file_io.h"
#include "download/progress.h"
#include "net/http_client.h"

namespace kestrova {

namespace {

// What the calling thread shares with its range tasks; it outlives all of them.
struct RangeDownload {
    std::string url;
    std::string label;
    std::int64_t total = 0;
    File* file = nullptr;
    Deadline* deadline = nullptr;
    std::atomic<std::int64_t> downloaded{0};
    std::atomic<std::int64_t> lastReport{0};
    std::once_flag firstErrorOnce;
    std::optional<Error> firstError;  // read only after every task has ended
};

// The first failure wins and stops the other ranges through the shared deadline; theirs
// (cancellation errors, mostly) are dropped.
void recordError(RangeDownload& d, Error error) {
    std::call_once(d.firstErrorOnce, [&] {
        d.firstError = std::move(error);
        d.deadline->cancel();
    });
}

void runRange(RangeDownload& d, std::int64_t start, std::int64_t end) {
    HttpRequest request{.method = "GET", .url = d.url};
    request.headers = {
        {"User-Agent", std::string(kDownloadUserAgent)},
        {"Cache-Control", "no-cache"},
        {"Accept-Encoding", "identity"},
        {"Range",
         strfmt("bytes=%lld-%lld", static_cast<long long>(start), static_cast<long long>(end))},
    };
    auto response = httpSend(request, *d.deadline);
    if (!response) return recordError(d, response.error());
    if (response->statusCode != 206) {
        return recordError(d, makeError(strfmt("expected 206 Partial Content, got HTTP %d",
                                               response->statusCode)));
    }
    PooledCopyBuffer buffer;  // returned before the body closes
    const std::int64_t expected = end - start + 1;
    std::int64_t written = 0;
    std::int64_t offset = start;
    while (written < expected) {
        auto n = response->read(buffer.span());
        if (!n) return recordError(d, n.error());
        if (*n == 0) break;
        // Bytes beyond the range are the server's surplus: dropped.
        const auto take = static_cast<std::size_t>(std::min<std::int64_t>(*n, expected - written));
        if (auto st = d.file->writeAt(buffer.span().first(take), offset); !st) {
            return recordError(d, st.error());
        }
        const std::int64_t now = d.downloaded.fetch_add(static_cast<std::int64_t>(take)) +
                                 static_cast<std::int64_t>(take);
        updateDownloadProgressUI(now, d.total, d.label, d.lastReport);
        offset += static_cast<std::int64_t>(take);
        written += static_cast<std::int64_t>(take);
    }
    if (written != expected) {
        recordError(d, makeError(strfmt("incomplete range chunk: %lld != %lld",
                                        static_cast<long long>(written),
                                        static_cast<long long>(expected))));
    }
}

}  // namespace

Status downloadParallelRanges(std::string_view url, std::string_view destPath,
                              std::string_view label, std::int64_t total, int ranges) {
    if (ranges <= 0 || total < ranges) {
        return std::unexpected(makeError(
            strfmt("cannot split %lld bytes into %d ranges", static_cast<long long>(total), ranges),
            ErrorKind::Invalid));
    }
    (void)removeFile(destPath);
    auto file = openFile(destPath, OpenMode::ReadWriteTruncate, 0666);
    if (!file) return std::unexpected(file.error());
    if (auto sized = file->setLength(total); !sized) {
        (void)file->close();
        (void)removeFile(destPath);
        return sized;
    }

    Deadline deadline(kDownloadTimeout);
    RangeDownload d;
    d.url = std::string(url);
    d.label = std::string(label);
    d.total = total;
    d.file = &*file;
    d.deadline = &deadline;
    const std::int64_t size = total / ranges;
    std::vector<std::thread> tasks;
    tasks.reserve(static_cast<std::size_t>(ranges));
    for (int i = 0; i < ranges; ++i) {
        const std::int64_t start = i * size;
        const std::int64_t end = i == ranges - 1 ? total - 1 : start + size - 1;
        tasks.emplace_back(runRange, std::ref(d), start, end);
    }
    for (std::thread& t : tasks) t.join();

    const Status closed = file->close();
    if (d.firstError) {
        (void)removeFile(destPath);
        return std::unexpected(std::move(*d.firstError));
    }
    if (!closed) {
        (void)removeFile(destPath);
        return closed;
    }
    consoleWrite("\n");
    return {};
}

}  // namespace kestrova
