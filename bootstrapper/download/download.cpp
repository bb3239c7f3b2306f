#include <string>

#include "base/console.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "files/copy_buffer.h"
#include "download/download.h"
#include "files/file_io.h"
#include "download/progress.h"
#include "net/http_client.h"

namespace kestrova {

namespace {

// Asks with HEAD whether the file is large and served in byte ranges; its length when so,
// else -1. Every failure only means "no".
std::int64_t probeRangedLength(std::string_view url) {
    Deadline deadline(kHeadProbeTimeout);
    HttpRequest request{.method = "HEAD", .url = std::string(url)};
    request.headers = {
        {"User-Agent", std::string(kDownloadUserAgent)},
        {"Accept-Encoding", "identity"},
    };
    auto response = httpSend(request, deadline);
    if (!response) return -1;
    response->close();
    const auto ranges = findHeader(response->headers, "Accept-Ranges");
    if (response->statusCode != 200 || !ranges ||
        toLowerAscii(*ranges).find("bytes") == std::string::npos ||
        response->contentLength < kParallelMinSize) {
        return -1;
    }
    return response->contentLength;
}

// "404 Not Found": the code and the reason, as a status line carries them.
std::string statusLine(const HttpResponse& response) {
    std::string line = std::to_string(response.statusCode);
    if (!response.statusText.empty()) line += " " + response.statusText;
    return line;
}

Status downloadSingleStream(std::string_view url, std::string_view destPath,
                            std::string_view label) {
    Deadline deadline(kDownloadTimeout);
    HttpRequest request{.method = "GET", .url = std::string(url)};
    request.headers = {
        {"User-Agent", std::string(kDownloadUserAgent)},
        {"Cache-Control", "no-cache"},
        {"Pragma", "no-cache"},
        {"Accept-Encoding", "identity"},
    };
    auto response = httpSend(request, deadline);
    if (!response) return std::unexpected(response.error());
    if (response->statusCode != 200) {
        return std::unexpected(
            makeError(strfmt("HTTP %d: %s", response->statusCode, statusLine(*response).c_str())));
    }
    (void)removeFile(destPath);
    auto file = openFile(destPath, OpenMode::WriteTruncate, 0666);
    if (!file) return std::unexpected(file.error());

    progressWriter progress{.total = response->contentLength, .label = std::string(label)};
    Status copied;
    {
        PooledCopyBuffer buffer;
        for (;;) {
            auto n = response->read(buffer.span());
            if (!n) {
                copied = std::unexpected(n.error());
                break;
            }
            if (*n == 0) break;
            const auto chunk = buffer.span().first(*n);
            progress.Write(chunk);
            copied = file->write(chunk);
            if (!copied) break;
        }
    }
    const Status closed = file->close();
    if (!copied || !closed) {
        (void)removeFile(destPath);
        return !copied ? copied : closed;
    }
    consoleWrite("\n");
    return {};
}

}  // namespace

Status downloadFileWithProgress(std::string_view url, std::string_view destPath,
                                std::string_view label) {
    const std::int64_t length = probeRangedLength(url);
    // A failed parallel attempt has removed its file; the single stream starts over.
    if (length >= kParallelMinSize &&
        downloadParallelRanges(url, destPath, label, length, kParallelRanges)) {
        return {};
    }
    return downloadSingleStream(url, destPath, label);
}

}  // namespace kestrova
