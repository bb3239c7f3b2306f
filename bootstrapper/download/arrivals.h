#pragma once
// Which bytes of a download have reached its file, for readers that follow the download as it
// goes (the install unpacks the core archive and hashes it while it arrives). The download
// engine reports what it wrote; readers wait for what they need.
//
// A download may start its file over: a parallel attempt that failed and the stream after it,
// an answer that brings the whole file again, the next attempt after a bad digest. Each start
// is a new generation; what a reader read in an earlier one counts for nothing, and its waits
// fail once its generation is dropped. Bytes reported in a generation are never written again
// within it: whatever would rewrite them drops the generation first.
//
// Safe for any number of threads; one mutex, held only for bookkeeping.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrova {

struct ArrivedRange {
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

struct DownloadArrivals {
    struct Generation {
        std::uint64_t id = 0;
        std::string path;         // the file being written
        std::int64_t total = -1;  // its length; -1 while the server has not said
        bool complete = false;    // every byte is there, the file now at `path`
        bool dropped = false;
    };

    // The engine's side.
    // A new file at `path`, `total` bytes long (-1: not known yet): the generation before is
    // dropped.
    void begin(const std::string& path, std::int64_t total);
    // Bytes offset .. offset + length - 1 are in the file.
    void add(std::int64_t offset, std::int64_t length);
    // Every byte is there and the file is at `finalPath` (it may have been renamed).
    void complete(const std::string& finalPath);
    // What the current generation holds will be written again, or never completed.
    void drop();
    // No download follows: readers waiting for a generation are told so, and an incomplete
    // one is dropped.
    void close();

    // The readers' side.
    // Waits for a generation newer than `after`; nullopt once closed without one.
    std::optional<Generation> nextGeneration(std::uint64_t after);
    // The generation as it stands now.
    Generation current();
    // Waits until bytes offset .. offset + length - 1 of generation `id` are there (cut at the
    // end once the length is known): the number of them, or an error once the generation is
    // dropped. A length of 0 waits for nothing.
    Result<std::int64_t> waitFor(std::uint64_t id, std::int64_t offset, std::int64_t length);
    // Waits until every byte of one of `ranges` is there; its index.
    Result<size_t> waitForAny(std::uint64_t id, std::span<const ArrivedRange> ranges);
    // True when those bytes are there now.
    bool has(std::uint64_t id, std::int64_t offset, std::int64_t length);
    // Bytes of the current generation still to come (0 when unknown or complete).
    std::int64_t pending();
    // Waits until generation `id` is complete or dropped; true when complete.
    bool waitSettled(std::uint64_t id);

  private:
    bool covered(std::int64_t offset, std::int64_t length) const;  // under mu_
    bool anyCovered(std::span<const ArrivedRange> ranges) const;   // under mu_
    Error droppedError() const;

    std::mutex mu_;
    std::condition_variable changed_;
    // What the readers in a wait need: add() wakes them only when one of them can go on, so
    // that a reader of whole members is not woken for every piece a download writes.
    std::vector<std::span<const ArrivedRange>> waiting_;
    Generation gen_;
    bool closed_ = false;
    std::vector<ArrivedRange> have_;  // sorted, apart, merged
    std::int64_t held_ = 0;           // bytes in have_
};

}  // namespace kestrova
