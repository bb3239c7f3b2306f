/*
 * Keeps a sorted list of the byte ranges written in the current generation and blocks readers
 * until the bytes they need are covered. The writer calls begin for each new file, add after each
 * write, and then complete or drop. Readers pass the generation's id to their waits, and check it
 * again after each wake-up, so that bytes of a newer file are never taken for those of the old
 * one.
 */
#include "download/arrivals.h"

#include <algorithm>

namespace kestrova {

void DownloadArrivals::begin(const std::string& path, std::int64_t total) {
    std::lock_guard lock(mu_);
    // Ids start at 1, so nextGeneration(0) gets the first. The fresh value also clears both flags;
    // readers of the old generation fail on the id alone.
    gen_ = Generation{.id = gen_.id + 1, .path = path, .total = total};
    have_.clear();
    held_ = 0;
    changed_.notify_all();
}

void DownloadArrivals::add(std::int64_t offset, std::int64_t length) {
    if (length <= 0) return;
    std::lock_guard lock(mu_);
    if (gen_.dropped || gen_.complete) return;
    // Merged into the sorted list: a download writes each range in order, so this is almost
    // always an extension of the range that ends at `offset`.
    std::int64_t start = offset;
    std::int64_t end = offset + length;
    // Finds the first range that ends at or after `start`; one that ends exactly there is merged
    // too. With 0..99 and 200..299 held, adding 100..199 absorbs both and leaves 0..299.
    auto it = std::lower_bound(
        have_.begin(), have_.end(), start,
        [](const ArrivedRange& r, std::int64_t v) { return r.offset + r.length < v; });
    auto last = it;
    while (last != have_.end() && last->offset <= end) {
        start = std::min(start, last->offset);
        end = std::max(end, last->offset + last->length);
        // Absorbed ranges leave the count before the merged one enters it, so overlapping bytes
        // count once.
        held_ -= last->length;
        ++last;
    }
    it = have_.erase(it, last);
    have_.insert(it, ArrivedRange{start, end - start});
    held_ += end - start;
    for (const auto& want : waiting_) {
        if (anyCovered(want)) {
            changed_.notify_all();
            break;
        }
    }
}

void DownloadArrivals::complete(const std::string& finalPath) {
    std::lock_guard lock(mu_);
    if (gen_.dropped) return;
    gen_.complete = true;
    gen_.path = finalPath;
    // With no announced length, the bytes held become the total, and waitFor can cut requests at
    // the end.
    if (gen_.total < 0) gen_.total = held_;
    changed_.notify_all();
}

void DownloadArrivals::drop() {
    std::lock_guard lock(mu_);
    gen_.dropped = true;
    changed_.notify_all();
}

void DownloadArrivals::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    // A complete generation stays readable after the close.
    if (!gen_.complete) gen_.dropped = true;
    changed_.notify_all();
}

std::optional<DownloadArrivals::Generation> DownloadArrivals::nextGeneration(std::uint64_t after) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return gen_.id > after || closed_; });
    // Tested before the close, so a generation begun earlier is still handed out, even a dropped
    // one.
    if (gen_.id > after) return gen_;
    return std::nullopt;
}

DownloadArrivals::Generation DownloadArrivals::current() {
    std::lock_guard lock(mu_);
    return gen_;
}

bool DownloadArrivals::covered(std::int64_t offset, std::int64_t length) const {
    if (gen_.complete) return true;
    if (length <= 0) return true;
    // Only the last range starting at or before `offset` can hold the bytes: ranges are merged, so
    // two neighbours always have a gap between them. With 0..99 and 200..299 held, 50 bytes at 50
    // are covered, 100 bytes at 50 are not.
    const auto it =
        std::upper_bound(have_.begin(), have_.end(), offset,
                         [](std::int64_t v, const ArrivedRange& r) { return v < r.offset; });
    if (it == have_.begin()) return false;
    const ArrivedRange& r = *std::prev(it);
    return offset + length <= r.offset + r.length;
}

bool DownloadArrivals::anyCovered(std::span<const ArrivedRange> ranges) const {
    for (const ArrivedRange& r : ranges) {
        if (covered(r.offset, r.length)) return true;
    }
    return false;
}

Error DownloadArrivals::droppedError() const {
    return makeError("the download started over or stopped before these bytes arrived");
}

Result<std::int64_t> DownloadArrivals::waitFor(std::uint64_t id, std::int64_t offset,
                                               std::int64_t length) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (gen_.id != id || gen_.dropped) return std::unexpected(droppedError());
        std::int64_t want = length;
        // Worked out anew on each pass, since the total may become known during the wait. Of 100
        // bytes, 20 wanted at 90 become 10; an offset past the end gives 0, which needs no wait.
        if (gen_.total >= 0) want = std::clamp<std::int64_t>(gen_.total - offset, 0, length);
        if (covered(offset, want)) return want;
        const ArrivedRange need{offset, want};
        // The entry points at a local variable, so it must be gone before this pass ends; the
        // mutex is held again by then, and add() cannot see it dangling.
        waiting_.push_back(std::span<const ArrivedRange>(&need, 1));
        changed_.wait(lock);
        waiting_.erase(std::find_if(waiting_.begin(), waiting_.end(),
                                    [&](const auto& w) { return w.data() == &need; }));
    }
}

// The caller's ranges must stay alive and unchanged during the wait, as add() reads them through
// the span. When several are covered, the first in the caller's order wins.
Result<size_t> DownloadArrivals::waitForAny(std::uint64_t id,
                                            std::span<const ArrivedRange> ranges) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (gen_.id != id || gen_.dropped) return std::unexpected(droppedError());
        for (size_t i = 0; i < ranges.size(); ++i) {
            if (covered(ranges[i].offset, ranges[i].length)) return i;
        }
        waiting_.push_back(ranges);
        changed_.wait(lock);
        // Two readers may wait on the same span; their entries are equal, so removing either one
        // is right.
        waiting_.erase(std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) {
            return w.data() == ranges.data() && w.size() == ranges.size();
        }));
    }
}

bool DownloadArrivals::has(std::uint64_t id, std::int64_t offset, std::int64_t length) {
    std::lock_guard lock(mu_);
    return gen_.id == id && !gen_.dropped && covered(offset, length);
}

std::int64_t DownloadArrivals::pending() {
    std::lock_guard lock(mu_);
    if (gen_.complete || gen_.total < 0) return 0;
    return std::max<std::int64_t>(gen_.total - held_, 0);
}

bool DownloadArrivals::waitSettled(std::uint64_t id) {
    std::unique_lock lock(mu_);
    // A newer generation ends the wait as well, and the result is then false.
    changed_.wait(lock, [&] { return gen_.id != id || gen_.complete || gen_.dropped; });
    return gen_.id == id && gen_.complete;
}

}  // namespace kestrova
