#pragma once
// Downloads from the distribution server with progress: four byte ranges at once for large
// files that the server serves in ranges, otherwise (or when that fails) one plain stream.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"

namespace kestrova {

struct DownloadArrivals;

inline constexpr std::string_view kDownloadUserAgent = kUserAgent;
inline constexpr std::chrono::milliseconds kHeadProbeTimeout{5'000};
// One deadline for a single stream, or for all the ranges of one parallel download.
inline constexpr std::chrono::milliseconds kDownloadTimeout{30 * 60'000};
// The smallest file fetched in ranges, and the number of ranges.
inline constexpr std::int64_t kParallelMinSize = 4'194'304;
inline constexpr int kParallelRanges = 4;

struct DownloadOptions {
    // Keep a partial download beside the destination when the call fails (its file and a
    // record, "<destination>.resume"), so that a later call for the same file, in this run or
    // the next within the hour, goes on from there. Only with `expectedSha256`: the caller
    // must check the whole file's digest before it trusts anything resumed.
    bool keepPartial = false;
    std::string expectedSha256;
    // The most the file may hold (0: no limit), from a signed size: a HEAD or an answer that
    // announces more is refused before anything is written, and a body that brings more stops
    // there, so a server cannot fill the disk with endless data.
    std::int64_t maxSize = 0;
    // The bound is one of our own (a file the answer names without a size), not a signed size:
    // the error says so.
    bool maxSizeIsLimit = false;
    // Told of every byte as it reaches the file, for readers that follow the download (they
    // must outlive the call).
    DownloadArrivals* arrivals = nullptr;
    // The parallel path fetches the file's last `tailFirst` bytes as a range of their own (at
    // most an eighth of the file), beside the others: a zip archive's directory or a gzip
    // trailer's length, which a reader that follows the download needs before anything else.
    std::int64_t tailFirst = 0;
};

// The error of a file larger than `maxSize`, a signed size or (`limit`) a bound of our own.
Error oversizeError(std::int64_t maxSize, bool limit = false);

// Fetches `url` (used as given) into `destPath`, whose directory must exist, showing progress
// with `label`. On success the destination holds the whole body and the progress line has
// been ended. The bytes go to a file of their own beside the destination, which replaces the
// destination only when complete. A connection that breaks off costs only what was in
// flight: when the server names its file (ETag or Last-Modified) and serves ranges, the rest
// is asked again a few times. A failed download leaves the destination as it was.
Status downloadFileWithProgress(std::string_view url, std::string_view destPath,
                                std::string_view label);
Status downloadFileWithProgress(std::string_view url, std::string_view destPath,
                                std::string_view label, const DownloadOptions& options);

// Bytes first .. last (inclusive) of a file.
struct FileSpan {
    std::int64_t first = 0;
    std::int64_t last = 0;
};

// Fetches only the `spans` (sorted, apart) of the file at `url`, `total` bytes long, into
// `destPath`: a file of `total` bytes that holds those spans and nothing else (zeros between,
// sparse where the file system can). Several requests at once (at most kParallelRanges), each
// for one span: never a request for several ranges, which servers and caches refuse or garble.
// Each answer must be the 206 of exactly that span of the same file (the probe's validator,
// the total): anything else fails the call. A connection that breaks off is asked again for the
// rest, as in the parallel path; nothing is kept across calls. Progress counts the spans'
// bytes, not the file's. `options` as for downloadFileWithProgress (keepPartial is not used).
Status downloadFileSpans(std::string_view url, std::string_view destPath, std::string_view label,
                         std::int64_t total, const std::vector<FileSpan>& spans,
                         const DownloadOptions& options = {});

// Fetches a file of `total` bytes as `ranges` byte ranges at once, each written at its own
// offsets into one pre-sized file. Fails at the first range that fails for good, which stops
// the others; the destination is then left as it was. `total` must be at least `ranges`.
Status downloadParallelRanges(std::string_view url, std::string_view destPath,
                              std::string_view label, std::int64_t total, int ranges);

}  // namespace kestrova
