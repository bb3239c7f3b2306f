#pragma once
// Download progress on the console line (rewritten in place) and in the splash. Reports come
// at most about every 100 ms, but always for the first chunk and for the one that completes a
// file of known length.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrova {

inline constexpr std::chrono::milliseconds kProgressInterval{100};

// Sits beside a single-stream copy and sees every chunk read from the body. One thread only.
struct progressWriter {
    std::int64_t total = -1;  // the announced length; -1 when none was announced
    std::int64_t downloaded = 0;
    std::string label;
    // The zero time (the default) means nothing has been reported yet.
    std::chrono::steady_clock::time_point lastPrint{};

    // Counts the chunk and perhaps reports; always returns the chunk's length.
    std::size_t Write(std::span<const char> chunk);
};

// Reports for the range tasks of a parallel download, from any of them at once. `lastReport`
// is the shared stamp (milliseconds since the Unix epoch, 0 at the start): of the tasks that
// read the same stamp, only the one that swaps it reports.
void updateDownloadProgressUI(std::int64_t downloaded, std::int64_t total, std::string_view label,
                              std::atomic<std::int64_t>& lastReport);

}  // namespace kestrova
