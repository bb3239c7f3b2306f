#pragma once
// Downloads from the distribution server with progress: four byte ranges at once for large
// files that the server serves in ranges, otherwise (or when that fails) one plain stream.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"

namespace kestrova {

inline constexpr std::string_view kDownloadUserAgent = kUserAgent;
inline constexpr std::chrono::milliseconds kHeadProbeTimeout{5'000};
// One deadline for a single stream, or for all the ranges of one parallel download.
inline constexpr std::chrono::milliseconds kDownloadTimeout{30 * 60'000};
// The smallest file fetched in ranges, and the number of ranges.
inline constexpr std::int64_t kParallelMinSize = 4'194'304;
inline constexpr int kParallelRanges = 4;

// Fetches `url` (used as given) into `destPath`, whose directory must exist, showing progress
// with `label`. On success the destination holds the whole body and the progress line has
// been ended. A failed single stream leaves no destination behind after the copy started.
Status downloadFileWithProgress(std::string_view url, std::string_view destPath,
                                std::string_view label);

// Fetches a file of `total` bytes as `ranges` byte ranges at once, each written at its own
// offsets into one pre-sized destination. Fails at the first failing range, which stops the
// others; the destination is then gone. `total` must be at least `ranges`.
Status downloadParallelRanges(std::string_view url, std::string_view destPath,
                              std::string_view label, std::int64_t total, int ranges);

}  // namespace kestrova
