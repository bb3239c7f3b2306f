/*
 * Unpacks an archive into the staging directory while it is still being downloaded, and hashes the
 * same bytes alongside. One consumer thread takes the generations of the download in turn; for
 * each it builds a source whose reads wait for bytes to arrive, then runs the hasher and the
 * extraction side by side. Callers wait on shared counters for a generation's digest or for the
 * consumer to leave it, and finish() joins the thread before handing over the outcome. Nothing is
 * committed here: the result is only a filled staging directory.
 */
#include "install/streaming_install.h"

#include <algorithm>
#include <vector>

#include "files/positional_file.h"
#include "files/sha.h"
#include "install/staged_install.h"

namespace kestrova {

namespace {

constexpr size_t kHashPiece = 1 << 20;

}  // namespace

// The total size must be known by now; runGeneration settles an unannounced one first. The
// returned callbacks refer to `arrivals`, which must outlive the source and its copies.
Result<ByteSource> arrivingSource(DownloadArrivals& arrivals,
                                  const DownloadArrivals::Generation& gen) {
    auto file = openPositionalFile(gen.path);
    if (!file) {
        // The file may not open under its first path, so this waits until the generation settles
        // and tries the path it has then. A different generation by that time means the first
        // error stands.
        if (!arrivals.waitSettled(gen.id)) return std::unexpected(file.error());
        const DownloadArrivals::Generation now = arrivals.current();
        if (now.id != gen.id) return std::unexpected(file.error());
        file = openPositionalFile(now.path);
        if (!file) return std::unexpected(file.error());
    }
    // Shared by the copies of the read callback, so the file stays open as long as one of them
    // exists.
    auto shared = std::make_shared<PositionalFile>(std::move(*file));
    const std::uint64_t id = gen.id;
    ByteSource source{.name = gen.path, .size = gen.total};
    source.read = [shared, &arrivals, id](std::int64_t offset,
                                          std::span<char> buf) -> Result<size_t> {
        // Blocks until bytes at this offset have arrived. The read is cut to what is there, so it
        // can return fewer bytes than the buffer holds and callers must loop.
        auto there = arrivals.waitFor(id, offset, static_cast<std::int64_t>(buf.size()));
        if (!there) return std::unexpected(there.error());
        if (*there == 0) return 0;
        return readAt(*shared, offset, buf.first(static_cast<size_t>(*there)));
    };
    source.waitForAny = [&arrivals, id](std::span<const ByteRange> ranges) -> Result<size_t> {
        std::vector<ArrivedRange> wanted;
        wanted.reserve(ranges.size());
        for (const ByteRange& r : ranges) wanted.push_back({r.offset, r.length});
        return arrivals.waitForAny(id, wanted);
    };
    source.arrived = [&arrivals, id](ByteRange r) { return arrivals.has(id, r.offset, r.length); };
    return source;
}

namespace {

// The SHA-256 of the whole source, read in order as it arrives; nothing when it stopped first.
std::optional<std::string> hashInOrder(const ByteSource& source) {
    auto state = newHashState(HashAlgorithm::Sha256);
    if (!state) return std::nullopt;
    std::vector<char> piece(kHashPiece);
    std::int64_t at = 0;
    while (at < source.size) {
        auto n = source.read(at, piece);
        // A zero before the end means that no more will come; without this check the loop would
        // repeat the same offset for ever.
        if (!n || *n == 0) return std::nullopt;
        if (!hashUpdate(**state, std::span<const char>(piece.data(), *n))) return std::nullopt;
        at += static_cast<std::int64_t>(*n);
    }
    std::array<unsigned char, 32> digest{};
    if (!hashFinish(**state, digest)) return std::nullopt;
    return hexEncode(digest);
}

}  // namespace

// The thread starts in the body, after the members are initialised, because consume() uses them at
// once.
StreamingUnpack::StreamingUnpack(StreamingOptions options) : options_(std::move(options)) {
    consumer_ = std::thread([this] { consume(); });
}

StreamingUnpack::~StreamingUnpack() {
    arrivals.close();
    if (consumer_.joinable()) consumer_.join();
}

// Blocks until the generation is hashed or given up. There is room for one digest only, so asking
// for generation 2 when the counter already stands at 3 gives nothing.
std::optional<std::string> StreamingUnpack::digestOf(std::uint64_t id) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return hashedThrough_ >= id; });
    return hashedThrough_ == id ? digest_ : std::nullopt;
}

// The id is taken before the drop, so the wait is for the generation being abandoned. On return
// the consumer has left runGeneration for it.
void StreamingUnpack::abandon() {
    const std::uint64_t id = arrivals.current().id;
    arrivals.drop();
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return leftThrough_ >= id; });
}

void StreamingUnpack::downloadDone() {
    std::optional<std::pair<int, std::string>> held;
    {
        std::lock_guard lock(mu_);
        done_ = true;
        // Taken out under the lock but delivered after it, so the progress callback does not run
        // while mu_ is held.
        held.swap(held_);
    }
    if (held) deliver(held->first, held->second);
}

// Joining first is what allows outcome_ to be read without a lock: only the consumer thread writes
// it.
StreamingOutcome StreamingUnpack::finish() {
    arrivals.close();
    if (consumer_.joinable()) consumer_.join();
    return outcome_;
}

void StreamingUnpack::report(int percent, std::string_view status) {
    {
        std::lock_guard lock(mu_);
        // Workers finish out of order: a lower count than one shown is not shown.
        if (percent < shown_) return;
        shown_ = percent;
        if (!done_) {
            // Until the download is done only the latest count is kept: after 10 and then 40,
            // downloadDone shows just 40.
            held_.emplace(percent, std::string(status));
            return;
        }
    }
    deliver(percent, status);
}

void StreamingUnpack::deliver(int percent, std::string_view status) {
    if (!options_.progress) return;
    // Workers and downloadDone deliver from their own threads: one at a time, and a count
    // overtaken on the way is not shown after the higher one.
    std::lock_guard lock(deliverMu_);
    // A worker with 40 may pass report() before one with 50 yet get here after it; its 40 is then
    // dropped. An equal count goes through, as its status text may differ.
    if (percent < delivered_) return;
    delivered_ = percent;
    options_.progress(percent, status);
}

void StreamingUnpack::consume() {
    std::uint64_t last = 0;
    while (const auto gen = arrivals.nextGeneration(last)) {
        last = gen->id;
        runGeneration(*gen);
        // Whatever became of it, nobody waits for its digest any longer.
        std::lock_guard lock(mu_);
        // Reached without a digest when hashing is off or the generation ended early; raising the
        // counter releases a digestOf that would otherwise wait for ever. A digest the hasher
        // already stored is kept.
        if (hashedThrough_ < gen->id) {
            hashedThrough_ = gen->id;
            digest_.reset();
        }
        leftThrough_ = gen->id;
        changed_.notify_all();
    }
}

// Early returns leave the outcome that names only the generation. The full one is set when the
// staging directory could not be prepared or the extraction ran to its own end.
void StreamingUnpack::runGeneration(const DownloadArrivals::Generation& started) {
    DownloadArrivals::Generation gen = started;
    outcome_ = StreamingOutcome{.generation = gen.id};
    // A length the server did not announce: the file is taken once it is whole.
    if (gen.total < 0) {
        if (!arrivals.waitSettled(gen.id)) return;
        gen = arrivals.current();
        if (gen.id != started.id) return;
    }
    auto source = arrivingSource(arrivals, gen);
    if (!source) return;
    // Tells a failure of the install from one caused by the download being replaced or dropped
    // meanwhile.
    const auto dropped = [&] {
        const DownloadArrivals::Generation now = arrivals.current();
        return now.id != gen.id || now.dropped;
    };
    if (Status staged = beginStaging(options_.dataDir); !staged) {
        if (!dropped()) outcome_ = {gen.id, true, staged};
        return;
    }
    if (options_.step) options_.step("unpacking");

    std::thread hasher;
    if (options_.hash) {
        // Holds a reference to the local `source`, so there must be no return between here and the
        // join below.
        hasher = std::thread([this, &source, id = gen.id] {
            auto digest = hashInOrder(*source);
            std::lock_guard lock(mu_);
            hashedThrough_ = id;
            digest_ = std::move(digest);
            changed_.notify_all();
        });
    }
    // What the download has still to write comes off the free space as well.
    const FreeSpaceFn freeSpace = [this](const std::string& dest) -> std::optional<std::int64_t> {
        const auto free =
            options_.freeSpace ? options_.freeSpace(dest) : destinationFreeSpace(dest);
        if (!free) return std::nullopt;
        // With 500 MB free and 200 MB of the download still to be written, the extraction may
        // count on 300 MB.
        return *free - arrivals.pending();
    };
    const std::string dest = stagedFilesDir(options_.dataDir);
    ExtractOptions extract{.logicalProcessors = options_.logicalProcessors, .freeSpace = freeSpace};
    if (options_.digests) {
        // Digests of an earlier generation must not be taken for files of this one.
        options_.digests->clear();
        extract.digest = [this](const std::string& target, const std::string& sha256) {
            options_.digests->add(target, sha256);
        };
    }
    Status unpacked;
    if (options_.tarGz) {
        unpacked = extractTarGzSource(*source, dest, extract);
    } else {
        // Only the zip branch reports progress; a tar.gz unpacks without counts.
        extract.progress = [this](int percent, std::string_view status) {
            report(percent, status);
        };
        unpacked = extractZipSource(*source, dest, extract);
    }
    // Joined whatever the extraction returned, since destroying a joinable std::thread ends the
    // process.
    if (hasher.joinable()) hasher.join();
    // An error that a drop caused says nothing about the archive.
    if (!unpacked && dropped()) return;
    outcome_ = {gen.id, true, unpacked};
    if (unpacked && options_.step) options_.step("unpacked");
}

}  // namespace kestrova
