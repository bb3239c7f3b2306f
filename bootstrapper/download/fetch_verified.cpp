#include "download/fetch_verified.h"

#include <optional>
#include <string>

#include "base/base64.h"
#include "base/console.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "download/download.h"
#include "files/file_replace.h"
#include "files/file_io.h"
#include "files/sha.h"
#include "net/http_client.h"

namespace kestrova {

namespace {

// One GET without header fields of our own; the body goes into the file as it comes. The file
// is removed when the copy fails; a failed request or a status other than 200 leaves it alone.
Status plainGet(const std::string& url, const VerifiedFetch& fetch) {
    Deadline deadline(fetch.plainDeadline);
    auto response = httpSend(HttpRequest{"GET", url, {}}, deadline);
    if (!response) return std::unexpected(response.error());
    if (response->statusCode != 200) {
        return std::unexpected(makeError(strfmt("HTTP %d", response->statusCode)));
    }
    // The expected size bounds what is written: more is refused, announced or sent.
    const std::int64_t bound = fetch.size > 0 ? fetch.size : fetch.limit;
    const bool limit = fetch.size <= 0;
    if (bound > 0 && response->contentLength > bound)
        return std::unexpected(oversizeError(bound, limit));
    auto file = openFile(fetch.destPath, OpenMode::WriteTruncate, fetch.plainMode);
    if (!file) return std::unexpected(file.error());
    std::int64_t received = 0;
    Status copied = copyInto(*file, [&](std::span<char> buf) -> Result<size_t> {
        auto n = response->read(buf);
        if (!n) return n;
        received += static_cast<std::int64_t>(*n);
        if (bound > 0 && received > bound) return std::unexpected(oversizeError(bound, limit));
        return n;
    });
    // On the disk before anyone renames it into place (the bootstrapper's own build): after a
    // power cut the new name must not hold a file of zeros.
    if (copied) copied = file->flush();
    const Status closed = file->close();
    if (!copied || !closed) {
        (void)removeFile(fetch.destPath);
        return !copied ? copied : closed;
    }
    return {};
}

Status download(const VerifiedFetch& fetch, const std::string& url) {
    if (fetch.transport == FetchTransport::PlainGet) return plainGet(url, fetch);
    DownloadOptions options;
    if (fetch.keepPartial && fetch.algorithm == DigestAlgorithm::Sha256Hex &&
        !fetch.digest.empty()) {
        options = {.keepPartial = true, .expectedSha256 = fetch.digest};
    }
    options.maxSize = fetch.size > 0 ? fetch.size : fetch.limit;
    options.maxSizeIsLimit = fetch.size <= 0;
    options.arrivals = fetch.arrivals;
    options.tailFirst = fetch.tailFirst;
    return downloadFileWithProgress(url, fetch.destPath, fetch.label, options);
}

// The file's digest written the way the expected one is.
Result<std::string> digestText(const std::string& path, DigestAlgorithm algorithm) {
    const bool sha256 = algorithm == DigestAlgorithm::Sha256Hex;
    const auto raw = calculateDigest(path, sha256 ? HashAlgorithm::Sha256 : HashAlgorithm::Sha512);
    if (!raw) return std::unexpected(raw.error());
    return sha256 ? hexEncode(*raw) : base64Encode(*raw);
}

bool digestsEqual(std::string_view actual, std::string_view expected, DigestAlgorithm algorithm) {
    return algorithm == DigestAlgorithm::Sha256Hex ? equalFoldAscii(actual, expected)
                                                   : actual == expected;
}

// One attempt's checks of the downloaded file, in order; the first that fails decides.
Status verify(const VerifiedFetch& fetch) {
    if (fetch.size > 0) {
        // A wrong size is rejected before any digest is computed.
        const auto size = fileSize(fetch.destPath);
        if (!size) return std::unexpected(size.error());
        if (*size != fetch.size) {
            return std::unexpected(makeError(
                strfmt("размер файла не совпадает: ожидалось %lld, получено %lld",
                       static_cast<long long>(fetch.size), static_cast<long long>(*size))));
        }
    }
    if (!fetch.digest.empty()) {
        std::optional<std::string> known;
        if (fetch.knownDigest) known = fetch.knownDigest();
        const auto sum =
            known ? Result<std::string>(*known) : digestText(fetch.destPath, fetch.algorithm);
        const std::string actual = sum ? *sum : std::string();
        if (!sum || !digestsEqual(actual, fetch.digest, fetch.algorithm)) {
            return std::unexpected(
                makeError(strfmt(fetch.digestError, fetch.digest.c_str(), actual.c_str())));
        }
    }
    if (fetch.check) return fetch.check(fetch.destPath);
    return {};
}

}  // namespace

std::string cacheBustedUrl(std::string_view url, long long unixSeconds, CacheBusting how) {
    const char* joiner =
        how == CacheBusting::JoinQuery && url.find('?') != std::string_view::npos ? "&" : "?";
    return strfmt("%s%st=%lld", std::string(url).c_str(), joiner, unixSeconds);
}

Status fetchVerified(const VerifiedFetch& fetch) {
    std::optional<Error> lastError;
    for (int attempt = 1; attempt <= fetch.attempts; ++attempt) {
        std::string url = fetch.url;
        if (attempt > 1) {
            // Always built from the first address, never from the previous retry's.
            url = cacheBustedUrl(fetch.url, unixNanos() / 1'000'000'000, fetch.cacheBusting);
            if (fetch.announceRetries) {
                consolePrintf("» Повторная попытка загрузки (%d/%d)...\n", attempt, fetch.attempts);
            }
        }
        Status got = download(fetch, url);
        if (got && fetch.downloaded) fetch.downloaded();
        if (!got) {
            lastError = wrapError(got.error(), fetch.downloadError);
        } else if (Status ok = verify(fetch); !ok) {
            lastError = ok.error();
            if (fetch.rejected) fetch.rejected();
        } else {
            return {};
        }
        (void)removeFile(fetch.destPath);
    }
    if (!lastError) return std::unexpected(makeError("нет ни одной попытки загрузки"));
    return std::unexpected(*lastError);
}

}  // namespace kestrova
