#pragma once
// The core archive unpacked into the staging directory while it downloads, and its SHA-256
// computed on the way, so that an install takes about the time of the transfer instead of the
// transfer and then the whole unpacking. Nothing here commits anything: the caller commits the
// staging directory only once the download is whole and its digest matches.
//
// A consumer thread follows the download's generations (download/arrivals.h). For each, it
// empties the staging directory, hashes the file in order as its prefix grows, and unpacks it:
// a zip from its central directory (fetched first, as the file's tail) and then member by
// member as their records arrive; a tar.gz as its stream arrives. A generation that is dropped
// (the download started over, an attempt failed) is abandoned and the next one begins afresh.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "download/arrivals.h"
#include "install/extract.h"
#include "install/staged_install.h"

namespace kestrova {

// How much of the archive's end is fetched before the rest: a zip's end record and a central
// directory of some thousands of members, a gzip's trailer.
inline constexpr std::int64_t kStreamingTail = 256 * 1024;

struct StreamingOptions {
    std::string dataDir;
    bool tarGz = false;
    bool hash = true;                // compute the SHA-256 on the way
    unsigned logicalProcessors = 0;  // 0: the machine's
    // Progress of the unpacking; held back while the download runs (the splash shows the
    // download then), and never lower than what it showed before.
    ExtractProgressFn progress;
    // The free space of the staging directory's volume; the system's when empty. The bytes the
    // download has still to write are taken off it.
    FreeSpaceFn freeSpace;
    // Told "unpacking" when a generation begins to be unpacked into a fresh staging directory,
    // and "unpacked" when all of it is there (tests stop the process there).
    WriteStepFn step;
    // Told each unpacked file's SHA-256; emptied when a generation begins.
    StagedDigests* digests = nullptr;
};

// A generation's file as a byte source whose reads wait for the bytes to arrive (and fail
// once the generation is dropped). The file is opened now; a download that has just finished
// may have renamed it to its final name.
Result<ByteSource> arrivingSource(DownloadArrivals& arrivals,
                                  const DownloadArrivals::Generation& gen);

// What the last generation the consumer took came to.
struct StreamingOutcome {
    std::uint64_t generation = 0;  // 0: none was taken
    bool finished = false;         // it ran to its end, not stopped by a drop
    Status status;                 // its result, when finished
};

struct StreamingUnpack {
    explicit StreamingUnpack(StreamingOptions options);
    ~StreamingUnpack();
    StreamingUnpack(const StreamingUnpack&) = delete;
    StreamingUnpack& operator=(const StreamingUnpack&) = delete;

    // The download reports here (VerifiedFetch::arrivals).
    DownloadArrivals arrivals;

    // The SHA-256 (lower-case hex) of generation `id`, once hashed whole; waits for it.
    // Nothing when that generation was not hashed whole.
    std::optional<std::string> digestOf(std::uint64_t id);
    // The current generation is given up (its file failed its checks): returns once the
    // consumer has let go of it.
    void abandon();
    // The download is over: progress may go to the splash from now on.
    void downloadDone();
    // No more downloads: waits for the consumer to finish what it does and returns that.
    StreamingOutcome finish();

  private:
    void consume();
    void runGeneration(const DownloadArrivals::Generation& gen);
    void report(int percent, std::string_view status);
    void deliver(int percent, std::string_view status);

    StreamingOptions options_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::uint64_t hashedThrough_ = 0;    // the newest generation whose hashing has ended
    std::uint64_t leftThrough_ = 0;      // the newest generation the consumer is done with
    std::optional<std::string> digest_;  // of that generation, when hashed whole
    bool done_ = false;                  // the download is over
    int shown_ = -1;                     // the highest percent reported
    std::optional<std::pair<int, std::string>> held_;  // the last report held back
    std::mutex deliverMu_;
    int delivered_ = -1;  // the highest percent given to the progress function
    StreamingOutcome outcome_;
    std::thread consumer_;
};

}  // namespace kestrova
