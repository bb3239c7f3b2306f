#include "install/extract.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/strfmt.h"
#include "base/utf.h"
#include "files/file_replace.h"
#include "files/sha.h"
#include "install/free_space.h"
#include "archive/member_names.h"
#include "archive/member_path.h"
#include "archive/tar_reader.h"
#include "archive/zip_reader.h"
#include "splash/splash.h"
#include "workdir/workdir.h"

namespace kestrova {

namespace {

constexpr unsigned kMinWorkers = 2;
// The first bytes of a large record that must be there before it goes out: its local header,
// and the first piece its worker reads.
constexpr std::int64_t kLocalHeaderRead = 64 * 1024;
constexpr unsigned kMaxWorkers = 6;
constexpr std::int64_t kProgressEvery = 10;

// Recursive creation, once per exact path and call.
Status ensureDirectory(std::set<std::string>& created, const std::string& path) {
    if (created.contains(path)) return {};
    if (auto st = makeDirectories(path); !st) return st;
    created.insert(path);
    return {};
}

std::string slashed(std::string_view name) {
    std::string s(name);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// The top-level directory (with its '/') shared by every member, or "".
std::string commonPrefix(const std::vector<ZipMember>& members) {
    if (members.empty()) return {};
    const std::string first = slashed(members.front().name);
    const size_t slash = first.find('/');
    // ".." (or a leading '/') is no top directory: removing it would hide a climb out.
    if (slash == std::string::npos || slash == 0 || first.starts_with("../")) return {};
    const std::string candidate = first.substr(0, slash + 1);
    for (const ZipMember& m : members) {
        if (!slashed(m.name).starts_with(candidate)) return {};
    }
    return candidate;
}

// The target must lie inside the destination ("zip slip security check failed: NAME"), and
// the name must mean the same on Windows. A reserved device name is said as such: it stays in
// the destination by its path, only Windows would open the device instead.
Status checkMemberTarget(const char* kind, const std::string& dest, const std::string& target,
                         std::string_view name, PathStyle style) {
    const bool contained = targetIsContained(dest, target, style);
    if (contained && !isUnsafeMemberName(name)) return {};
    const std::string n(name);
    if (contained && namesReservedDevice(name)) {
        return std::unexpected(makeError(
            strfmt("%s: %s: member name is a reserved Windows device name", kind, n.c_str()),
            ErrorKind::Invalid));
    }
    return std::unexpected(makeError(strfmt("%s slip security check failed: %s", kind, n.c_str()),
                                     ErrorKind::Invalid));
}

// A name for a message: bytes that are not printable ASCII as \xNN.
std::string escapedName(std::string_view name) {
    std::string out;
    for (const char ch : name) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += ch;
        } else {
            out += strfmt("\\x%02X", static_cast<unsigned>(b));
        }
    }
    return out;
}

// Windows names are UTF-16: a name that is not UTF-8 cannot become one.
Status checkNameIsUtf8(const char* kind, std::string_view name) {
    if (utf8ToUtf16(name)) return {};
    return std::unexpected(
        makeError(strfmt("%s: %s: member name is not valid UTF-8", kind, escapedName(name).c_str()),
                  ErrorKind::Invalid));
}

// A file member must not land on a directory: that is no locked file to set aside.
Status checkNotDirectory(const char* kind, std::string_view name, const std::string& target) {
    if (!isDirectory(target)) return {};
    return std::unexpected(makeError(
        strfmt("%s: %s: target %s is a directory", kind, std::string(name).c_str(), target.c_str()),
        ErrorKind::Invalid));
}

std::int64_t addSize(std::int64_t sum, std::uint64_t size) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (size > static_cast<std::uint64_t>(kMax - sum)) return kMax;
    return sum + static_cast<std::int64_t>(size);
}

std::optional<std::int64_t> freeSpaceOf(const FreeSpaceFn& freeSpace, const std::string& dest) {
    return freeSpace ? freeSpace(dest) : destinationFreeSpace(dest);
}

double megabytes(std::int64_t bytes) {
    return static_cast<double>(bytes) / 1048576.0;
}

// Against the free space there was before the extraction began: what it has written since is
// part of `needed`, so the space now would count it twice.
// `atLeast`: the need counted so far, of an archive not yet read to its end.
Status checkDiskSpace(const std::string& dest, std::int64_t needed,
                      std::optional<std::int64_t> free, bool atLeast = false) {
    if (!free || needed <= *free) return {};
    return std::unexpected(makeError(
        strfmt("not enough disk space in %s: %s%.1f MB needed, %.1f MB free", dest.c_str(),
               atLeast ? "at least " : "", megabytes(needed), megabytes(*free)),
        ErrorKind::Other));
}

}  // namespace

// Nullopt when the system cannot tell (then nothing is refused).
std::optional<std::int64_t> destinationFreeSpace(const std::string& dest) {
    std::string dir = dest;
    for (;;) {
        if (auto free = freeDiskSpace(dir)) return *free;
        const std::string parent = pathDir(dir);
        if (parent.empty() || parent == dir) return std::nullopt;
        dir = parent;
    }
}

unsigned extractWorkerCount(size_t tasks, unsigned logicalProcessors) {
    const unsigned n = std::clamp(logicalProcessors, kMinWorkers, kMaxWorkers);
    return static_cast<unsigned>(std::min<size_t>(n, tasks));
}

int extractPercent(std::int64_t done, std::int64_t total) {
    return static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100);
}

Status extractZip(std::string_view archivePath, std::string_view destDir) {
    const ExtractProgressFn toSplash = [](int percent, std::string_view status) {
        UpdateProgress(globalSplash(), percent, status);
    };
    const ExtractProgressFn none;
    return extractZipWith(archivePath, destDir, globalSplash() ? toSplash : none,
                          std::thread::hardware_concurrency());
}

Status extractZipWith(std::string_view archivePath, std::string_view destDir,
                      const ExtractProgressFn& progress, unsigned logicalProcessors,
                      const FreeSpaceFn& freeSpace) {
    auto source = openFileByteSource(archivePath);
    if (!source) return std::unexpected(source.error());
    return extractZipSource(
        std::move(*source), destDir,
        {.progress = progress, .logicalProcessors = logicalProcessors, .freeSpace = freeSpace});
}

namespace {

// The tasks the workers take, in the order the dispatcher hands them over.
struct TaskQueue {
    std::mutex mu;
    std::condition_variable changed;
    std::deque<size_t> ready;
    bool closed = false;

    void push(size_t task) {
        std::lock_guard lock(mu);
        ready.push_back(task);
        changed.notify_one();
    }
    void close() {
        std::lock_guard lock(mu);
        closed = true;
        changed.notify_all();
    }
    // The next task; nullopt once the queue is closed and empty.
    std::optional<size_t> pop() {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return !ready.empty() || closed; });
        if (ready.empty()) return std::nullopt;
        const size_t task = ready.front();
        ready.pop_front();
        return task;
    }
};

// `source` yields what it reads and hashes it on the way.
struct HashingSource {
    const ReadFn& source;
    HashStatePtr state;
    bool failed = false;

    Result<size_t> read(std::span<char> buf) {
        auto n = source(buf);
        if (n && *n > 0 && state && !hashUpdate(*state, buf.first(*n))) failed = true;
        return n;
    }
    std::optional<std::string> finish() {
        std::array<unsigned char, 32> digest{};
        if (failed || !state || !hashFinish(*state, digest)) return std::nullopt;
        return hexEncode(digest);
    }
};

// Writes `source` into `target` through writeTargetFile, telling `digest` the SHA-256 of what
// was written.
Status writeHashed(const std::string& target, const ReadFn& source, unsigned mode,
                   const DigestSink& digest) {
    if (!digest) return writeTargetFile(target, source, mode);
    auto state = newHashState(HashAlgorithm::Sha256);
    HashingSource hashing{source, state ? std::move(*state) : nullptr};
    const ReadFn read = [&hashing](std::span<char> buf) { return hashing.read(buf); };
    if (Status written = writeTargetFile(target, read, mode); !written) return written;
    if (const auto sum = hashing.finish()) digest(target, *sum);
    return {};
}

// From this size on, a member is hashed and written on a thread of its own while its worker
// reads it: the largest member is what an install waits for after the archive's last byte,
// and its inflation alone is then on that path.
constexpr std::uint64_t kWrittenBesideFrom = 4 << 20;
constexpr size_t kBesidePiece = 512 * 1024;
constexpr size_t kBesidePieces = 3;

// Pieces filled by the reading thread and taken in order by the writing one.
struct PieceLine {
    std::mutex mu;
    std::condition_variable changed;
    std::deque<std::vector<char>> free, full;
    size_t taken = 0;  // of full.front(), by the writing side
    std::optional<Error> readError;
    bool ended = false;    // the reading side has handed over its last piece
    bool stopped = false;  // the writing side has ended: the reading side stops
};

// The writing side's source: the pieces in order, then the end or the reading side's error.
Result<size_t> takeFromLine(PieceLine& line, std::span<char> buf) {
    std::unique_lock lock(line.mu);
    line.changed.wait(lock, [&] { return !line.full.empty() || line.ended; });
    if (line.full.empty()) {
        if (line.readError) return std::unexpected(*line.readError);
        return size_t{0};
    }
    std::vector<char>& piece = line.full.front();
    const size_t n = std::min(buf.size(), piece.size() - line.taken);
    std::copy_n(piece.data() + line.taken, n, buf.data());
    line.taken += n;
    if (line.taken == piece.size()) {
        line.taken = 0;
        line.free.push_back(std::move(piece));
        line.full.pop_front();
        line.changed.notify_all();
    }
    return n;
}

// As writeHashed, with `source` read on this thread and writeHashed's work on another.
Status writeHashedBeside(const std::string& target, const ReadFn& source, unsigned mode,
                         const DigestSink& digest) {
    PieceLine line;
    for (size_t i = 0; i < kBesidePieces; ++i) line.free.emplace_back(kBesidePiece);
    Status written;
    std::thread writer([&] {
        const ReadFn pieces = [&line](std::span<char> buf) { return takeFromLine(line, buf); };
        written = writeHashed(target, pieces, mode, digest);
        std::lock_guard lock(line.mu);
        line.stopped = true;
        line.changed.notify_all();
    });
    for (bool more = true; more;) {
        std::vector<char> piece;
        {
            std::unique_lock lock(line.mu);
            line.changed.wait(lock, [&] { return !line.free.empty() || line.stopped; });
            if (line.stopped) break;
            piece = std::move(line.free.front());
            line.free.pop_front();
        }
        // Filled whole, so that each hand-over carries as much as it can.
        piece.resize(kBesidePiece);
        size_t filled = 0;
        std::optional<Error> failed;
        while (filled < piece.size()) {
            auto n = source(std::span(piece).subspan(filled));
            if (!n) failed = n.error();
            if (!n || *n == 0) {
                more = false;
                break;
            }
            filled += *n;
        }
        piece.resize(filled);
        std::lock_guard lock(line.mu);
        if (filled > 0) line.full.push_back(std::move(piece));
        if (failed) line.readError = std::move(failed);
        if (!more) line.ended = true;
        line.changed.notify_all();
    }
    {
        std::lock_guard lock(line.mu);
        line.ended = true;
        line.changed.notify_all();
    }
    writer.join();
    return written;
}

// A member `size` bytes long, as the archive says, written by either of the two above.
Status writeMember(const std::string& target, const ReadFn& source, unsigned mode,
                   const DigestSink& digest, std::uint64_t size) {
    if (size >= kWrittenBesideFrom) return writeHashedBeside(target, source, mode, digest);
    return writeHashed(target, source, mode, digest);
}

}  // namespace

Result<ZipPlan> planZipExtraction(const std::vector<ZipMember>& members, std::string_view destDir) {
    ZipPlan plan;
    const std::string prefix = commonPrefix(members);
    const PathStyle style = nativePathStyle();
    plan.dest = cleanPath(destDir);
    const std::string& dest = plan.dest;

    // Checked first, all of it, so that nothing is written for an archive that is refused.
    std::map<std::string, size_t> taskByKey;  // Windows's view of a target -> its task
    for (size_t i = 0; i < members.size(); ++i) {
        const ZipMember& m = members[i];
        std::string_view name = m.name;
        // Matched as it was found, backslashes read as '/' ("arc\\x" loses "arc\\" as
        // "arc/x" loses "arc/"); both are one byte, so the length removed is the same.
        if (!prefix.empty() && slashed(name).starts_with(prefix)) name.remove_prefix(prefix.size());
        if (name.empty()) continue;
        const std::string target = joinPath({dest, cleanPath(name)});
        if (target == dest && m.isDir()) continue;
        if (auto st = checkMemberTarget("zip", dest, target, name, style); !st) {
            return std::unexpected(st.error());
        }
        if (auto st = checkNameIsUtf8("zip", name); !st) return std::unexpected(st.error());
        // A symbolic link, as in a tar: checked by name, then skipped.
        if (m.isLink()) continue;
        if (m.isDir()) {
            plan.dirs.push_back(target);
            plan.memberDirs.push_back(target);
            continue;
        }
        // What a worker would refuse is refused now, before any file is written.
        if (auto st = checkZipMemberSupported(m); !st) return std::unexpected(st.error());
        plan.dirs.push_back(pathDir(target));
        // Two members that Windows takes for one file: the later one wins whole, as with a
        // sequential extractor, instead of two workers writing one file at once.
        const ZipTask task{i, target, std::string(name)};
        const auto [it, added] = taskByKey.try_emplace(windowsNameKey(target), plan.tasks.size());
        if (added) {
            plan.tasks.push_back(task);
        } else {
            plan.tasks[it->second] = task;
        }
    }
    return plan;
}

Status runZipPlan(const ZipArchive& archive, const ZipPlan& plan, const ExtractOptions& options,
                  bool readLocalHeaders) {
    const std::string& dest = plan.dest;
    const auto& tasks = plan.tasks;
    const auto memberOf = [&](const ZipTask& t) -> const ZipMember& {
        return archive.members[t.member];
    };
    // A source still arriving: each member's local header is read once its record is there.
    const bool arriving = static_cast<bool>(archive.source.waitForAny);
    std::int64_t needed = 0;
    for (const ZipTask& t : tasks) needed = addSize(needed, memberOf(t).uncompressedSize);
    if (auto st = checkDiskSpace(dest, needed, freeSpaceOf(options.freeSpace, dest)); !st)
        return st;
    std::set<std::string> created;
    for (const std::string& d : plan.dirs) {
        if (auto st = ensureDirectory(created, d); !st) return st;
    }
    for (const ZipTask& t : tasks) {
        if (auto st = checkNotDirectory("zip", t.name, t.target); !st) return st;
    }
    if (tasks.empty()) return {};

    // The members with their local headers read, before anything is written where they are
    // all there already.
    std::vector<ZipMember> members(tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
        members[i] = memberOf(tasks[i]);
        if (readLocalHeaders && !arriving) {
            if (auto st = readZipLocalHeader(archive, members[i]); !st) return st;
        }
    }

    const unsigned processors =
        options.logicalProcessors ? options.logicalProcessors : std::thread::hardware_concurrency();
    const unsigned workers = extractWorkerCount(tasks.size(), processors);
    const auto total = static_cast<std::int64_t>(tasks.size());
    TaskQueue queue;
    std::atomic<std::int64_t> finished{0};
    std::atomic<bool> failed{false};
    std::once_flag errorOnce;
    Error firstError;
    auto record = [&](const Error& e) {
        std::call_once(errorOnce, [&] {
            firstError = e;
            failed = true;
        });
    };
    auto work = [&] {
        while (const auto i = queue.pop()) {
            if (failed) return;
            const ZipTask& task = tasks[*i];
            // Each task's own copy of its member takes the data offset from its local header,
            // which has arrived with the rest of its record.
            ZipMember& member = members[*i];
            if (readLocalHeaders && arriving) {
                if (auto st = readZipLocalHeader(archive, member); !st) return record(st.error());
            }
            auto stream = openZipMember(archive, member);
            if (!stream) return record(stream.error());
            // Once another member failed, a member still arriving is not waited for.
            const ReadFn source = [&stream, &failed](std::span<char> buf) -> Result<size_t> {
                if (failed) return std::unexpected(makeError("extraction stopped"));
                return stream->read(buf);
            };
            if (auto st = writeMember(task.target, source, member.mode & kModePerm, options.digest,
                                      member.uncompressedSize);
                !st) {
                return record(st.error());
            }
            const std::int64_t done = finished.fetch_add(1) + 1;
            if (options.progress && total > 0 && (done % kProgressEvery == 0 || done == total)) {
                options.progress(
                    extractPercent(done, total),
                    strfmt("✦ Распаковка Святилища (%lld / %lld)...", static_cast<long long>(done),
                           static_cast<long long>(total)));
            }
        }
    };
    if (!arriving) {
        // Every record is there: the queue is complete before any worker starts, in scan order.
        for (size_t i = 0; i < tasks.size(); ++i) queue.push(i);
        queue.close();
    }
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) pool.emplace_back(work);
    if (arriving) {
        // Each member goes to the workers once its whole record has arrived, in the order the
        // records come. A large record spans ranges that arrive side by side, and would be
        // whole only near the end: the first few of those (one worker fewer than there are, so
        // that one is always free for the others) go out once their local header is there,
        // their worker reading the data as it comes. Workers never read bytes that are not
        // there yet: their reads wait.
        std::vector<size_t> pending(tasks.size());
        std::vector<ByteRange> records(tasks.size());
        std::vector<size_t> large;
        for (size_t i = 0; i < tasks.size(); ++i) {
            const ZipMember& m = members[i];
            pending[i] = i;
            records[i] = {static_cast<std::int64_t>(m.localHeaderOffset),
                          static_cast<std::int64_t>(m.recordEnd - m.localHeaderOffset)};
            if (records[i].length >= options.streamedRecord) large.push_back(i);
        }
        std::sort(large.begin(), large.end(),
                  [&](size_t a, size_t b) { return records[a].offset < records[b].offset; });
        large.resize(std::min<size_t>(large.size(), workers > 1 ? workers - 1 : 0));
        for (const size_t i : large) records[i].length = kLocalHeaderRead;
        while (!pending.empty() && !failed) {
            const auto next = archive.source.waitForAny(records);
            if (!next) {
                record(next.error());
                break;
            }
            queue.push(pending[*next]);
            pending[*next] = pending.back();
            pending.pop_back();
            records[*next] = records.back();
            records.pop_back();
        }
        queue.close();
    }
    for (std::thread& t : pool) t.join();
    if (failed) return std::unexpected(firstError);
    return {};
}

Status extractZipSource(ByteSource source, std::string_view destDir,
                        const ExtractOptions& options) {
    // A source still arriving has its central directory first; each member's local header is
    // read once its record is there. A whole one has every local header read at once, so that
    // nothing is written for an archive that is refused.
    const bool arriving = static_cast<bool>(source.waitForAny);
    auto archive =
        arriving ? readZipDirectory(std::move(source)) : openZipSource(std::move(source));
    if (!archive) return std::unexpected(archive.error());
    auto plan = planZipExtraction(archive->members, destDir);
    if (!plan) return std::unexpected(plan.error());
    return runZipPlan(*archive, *plan, options, arriving);
}

namespace {

// What the tar entries will write: regular files at their (real) sizes, and a hard link the
// size of the file it copies.
struct TarSpace {
    std::map<std::string, std::int64_t> fileSizes;  // by Windows's view of the cleaned name
    std::int64_t needed = 0;

    void add(const TarHeader& h) {
        if (h.name.empty()) return;
        const std::string key = windowsNameKey(cleanPath(h.name));
        const TarEntryKind kind = tarEntryKind(h.typeflag);
        if (kind == TarEntryKind::File) {
            needed = addSize(needed, static_cast<std::uint64_t>(h.size));
            fileSizes[key] = h.size;
        } else if (kind == TarEntryKind::HardLink) {
            const auto it = fileSizes.find(windowsNameKey(cleanPath(h.linkName)));
            if (it == fileSizes.end()) return;
            needed = addSize(needed, static_cast<std::uint64_t>(it->second));
            fileSizes[key] = it->second;
        }
    }
};

// Every header walked for the space before anything is written, where the gzip trailer cannot
// tell the length. The walk goes to the end, so the message gives the whole need. A damaged
// archive says nothing sure about space (a header cut short may declare any size): the
// extraction then reports the damage at its entry.
Status checkTarDiskSpaceByWalk(const ByteSource& archive, const std::string& dest,
                               std::int64_t free) {
    auto reader = openTarGzSource(archive);
    if (!reader) return {};
    TarSpace space;
    for (;;) {
        auto next = reader->next();
        if (!next) return {};
        if (!*next) return checkDiskSpace(dest, space.needed, free);
        space.add(**next);
    }
}

// The inflating thread hands the writing one headers, data and the end through a small queue,
// in archive order. Data travels in pieces of up to kTarPieceSize, filled by as many reads as
// it takes, and a file's first piece travels with its header, so that the two threads meet
// once per small file and once per MiB of a large one; each wakes the other only when it waits,
// and then for half a queue at once: meeting per 64 KiB cost a tenth of the extraction in
// wake-ups. At most
// kTarPipeDepth pieces wait in the queue, whatever the entry sizes.
constexpr size_t kTarPieceSize = 1 << 20;
constexpr size_t kTarPipeDepth = 4;

struct TarPiece {
    enum class Kind { Header, Data, End, Failure };
    Kind kind = Kind::End;
    TarHeader header;          // Header
    std::vector<char> buffer;  // Header of a file the writer takes, Data
    size_t size = 0;           // of buffer, filled
    bool last = false;         // no more data of the entry follows
    Error error;               // Failure
};

struct TarPipe {
    std::mutex mu;
    std::condition_variable pieceAdded;
    std::condition_variable roomMade;
    std::deque<TarPiece> pieces;
    std::vector<std::vector<char>> spare;  // buffers the writer is done with
    bool stopped = false;                  // the writer gave up: the inflater must not wait
    bool takerWaits = false;
    bool putterWaits = false;

    std::vector<char> buffer() {
        {
            std::lock_guard lock(mu);
            if (!spare.empty()) {
                std::vector<char> b = std::move(spare.back());
                spare.pop_back();
                return b;
            }
        }
        return std::vector<char>(kTarPieceSize);
    }

    void recycle(std::vector<char> b) {
        if (b.empty()) return;
        std::lock_guard lock(mu);
        spare.push_back(std::move(b));
    }

    // False when the writer has stopped; the piece is dropped then.
    bool put(TarPiece piece) {
        std::unique_lock lock(mu);
        while (!stopped && pieces.size() >= kTarPipeDepth) {
            putterWaits = true;
            roomMade.wait(lock);
            putterWaits = false;
        }
        if (stopped) return false;
        const bool ends =
            piece.kind == TarPiece::Kind::End || piece.kind == TarPiece::Kind::Failure;
        pieces.push_back(std::move(piece));
        // A waiting writer is woken for half a queue at once, or for the end.
        if (takerWaits && (ends || pieces.size() >= kTarPipeDepth / 2)) pieceAdded.notify_one();
        return true;
    }

    // Waits for the next piece; the inflater always ends with End or Failure.
    TarPiece take() {
        std::unique_lock lock(mu);
        while (pieces.empty()) {
            takerWaits = true;
            pieceAdded.wait(lock);
            takerWaits = false;
        }
        TarPiece piece = std::move(pieces.front());
        pieces.pop_front();
        if (putterWaits && pieces.size() <= kTarPipeDepth / 2) roomMade.notify_one();
        return piece;
    }

    void stop() {
        std::deque<TarPiece> dropped;
        {
            std::lock_guard lock(mu);
            stopped = true;
            dropped.swap(pieces);
            roomMade.notify_all();
        }
    }
};

TarPiece failurePiece(Error e) {
    TarPiece p;
    p.kind = TarPiece::Kind::Failure;
    p.error = std::move(e);
    return p;
}

// Regular files with a name are the only entries whose data the writer takes; the writer asks
// this too, so that both sides agree on which entries carry data pieces.
bool writerTakesData(const TarHeader& h) {
    return tarEntryKind(h.typeflag) == TarEntryKind::File && !h.name.empty();
}

// The entry's next bytes into a fresh buffer, as many as fit.
Status fillPiece(TarGzReader& reader, TarPipe& pipe, TarPiece& piece) {
    piece.buffer = pipe.buffer();
    while (piece.size < piece.buffer.size()) {
        auto n = reader.read(std::span<char>(piece.buffer).subspan(piece.size));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
            piece.last = true;
            return {};
        }
        piece.size += *n;
    }
    return {};
}

void inflateEntries(TarGzReader& reader, TarPipe& pipe) {
    for (;;) {
        auto next = reader.next();
        if (!next) {
            pipe.put(failurePiece(std::move(next.error())));
            return;
        }
        if (!*next) {
            pipe.put(TarPiece{.kind = TarPiece::Kind::End});
            return;
        }
        const bool withData = writerTakesData(**next);
        TarPiece piece;
        piece.kind = TarPiece::Kind::Header;
        piece.header = std::move(**next);
        if (withData) {
            if (auto st = fillPiece(reader, pipe, piece); !st) {
                pipe.put(failurePiece(std::move(st.error())));
                return;
            }
        }
        bool last = !withData || piece.last;
        if (!pipe.put(std::move(piece))) return;
        while (!last) {
            TarPiece data;
            data.kind = TarPiece::Kind::Data;
            if (auto st = fillPiece(reader, pipe, data); !st) {
                pipe.put(failurePiece(std::move(st.error())));
                return;
            }
            last = data.last;
            if (!pipe.put(std::move(data))) return;
        }
    }
}

// The current entry's data as the writer takes it: the header's piece, then data pieces,
// each written from the piece's own buffer.
struct TarEntrySource {
    TarPipe& pipe;
    std::vector<char> buffer;
    size_t size = 0;
    bool last = false;
    bool taken = false;  // buffer was handed out

    // The next stretch of data; empty at the end of the entry.
    Result<std::span<const char>> next() {
        while (taken || size == 0) {
            if (last) return std::span<const char>();
            pipe.recycle(std::move(buffer));
            TarPiece piece = pipe.take();
            if (piece.kind == TarPiece::Kind::Failure) {
                last = true;
                size = 0;
                return std::unexpected(piece.error);
            }
            // Data: the inflater sends nothing else inside an entry.
            buffer = std::move(piece.buffer);
            size = piece.size;
            last = piece.last;
            taken = false;
        }
        taken = true;
        return std::span<const char>(buffer.data(), size);
    }

    ~TarEntrySource() { pipe.recycle(std::move(buffer)); }
};

// Flushes, marks and closes the files the writer is done with (finishTargetFile), on a thread
// of its own and in the order they were written, so that waiting for the disk runs beside the
// inflation instead of stopping it: flushed where they were written, the benchmark's 300 files
// took 0.4 s more than the inflation alone, about a millisecond for each small one. Small
// files come faster than their flushes, so up to kTarFlushQueue files wait open. The first failure
// is kept; the files queued after it are closed unflushed, as the extraction has failed.
constexpr size_t kTarFlushQueue = 256;

struct TarFlusher {
    std::mutex mu;
    std::condition_variable added;
    std::condition_variable finished;
    std::deque<OpenTarget> queue;
    bool busy = false;    // the thread is finishing a file it took from the queue
    bool ending = false;  // no more files come
    std::optional<Error> failure;
    std::thread thread{[this] { loop(); }};

    void loop() {
        std::unique_lock lock(mu);
        for (;;) {
            while (queue.empty() && !ending) added.wait(lock);
            if (queue.empty()) return;
            OpenTarget target = std::move(queue.front());
            queue.pop_front();
            busy = true;
            const bool failed = failure.has_value();
            lock.unlock();
            Status st = failed ? target.file.close() : finishTargetFile(target);
            lock.lock();
            busy = false;
            if (!st && !failure) failure = std::move(st.error());
            finished.notify_all();
        }
    }

    // Waits while the queue is full.
    void add(OpenTarget target) {
        std::unique_lock lock(mu);
        while (queue.size() >= kTarFlushQueue) finished.wait(lock);
        queue.push_back(std::move(target));
        added.notify_one();
    }

    // The first failure so far, without waiting.
    Status status() {
        std::lock_guard lock(mu);
        if (failure) return std::unexpected(*failure);
        return {};
    }

    // Waits until every file queued is finished.
    Status drain() {
        std::unique_lock lock(mu);
        while (!queue.empty() || busy) finished.wait(lock);
        if (failure) return std::unexpected(*failure);
        return {};
    }

    ~TarFlusher() {
        {
            std::lock_guard lock(mu);
            ending = true;
            added.notify_one();
        }
        thread.join();
    }
};

// Stops and joins the inflating thread on every way out of the writer.
struct TarInflaterThread {
    TarPipe& pipe;
    std::thread thread;
    ~TarInflaterThread() {
        pipe.stop();
        thread.join();
    }
};

}  // namespace

namespace {

// A file this extraction wrote, for the hard links that follow.
struct TarWritten {
    std::string target;
    std::int64_t size = 0;
    std::string sha256;  // when told
};

// The writing side of one extraction: the entries in archive order.
struct TarWriter {
    const std::string& dest;
    PathStyle style;
    // Space for what the archive's stream does not hold (holes of sparse files, copies for
    // hard links), counted against the free space as it comes; unset when the walk before
    // counted it all or the free space is unknown.
    std::optional<std::int64_t> free;
    std::int64_t needed = 0;
    // Nothing was announced: every file is counted before it is written, not only what the
    // stream does not hold.
    bool countEveryFile = false;
    DigestSink digest;
    std::map<std::string, TarWritten> written;  // by windowsNameKey of the target
    TarFlusher flusher;

    Status addNeeded(std::int64_t more) {
        if (!free) return {};
        needed = addSize(needed, static_cast<std::uint64_t>(more));
        return checkDiskSpace(dest, needed, free, countEveryFile);
    }

    // A file that this extraction wrote before is finished before it is written again or
    // copied, as if each had been flushed and closed where it was written.
    Status finishWritten(const std::string& key) {
        if (!written.contains(key)) return {};
        return flusher.drain();
    }

    Status writeFile(TarPipe& pipe, TarPiece& piece, const std::string& target) {
        const TarHeader& h = piece.header;
        if (countEveryFile) {
            if (auto st = addNeeded(h.size); !st) return st;
        } else if (h.sparse) {
            if (auto st = addNeeded(h.size - h.storedSize); !st) return st;
        }
        if (auto st = makeDirectories(pathDir(target)); !st) return st;
        if (auto st = checkNotDirectory("tar", h.name, target); !st) return st;
        const std::string key = windowsNameKey(target);
        if (auto st = finishWritten(key); !st) return st;
        const unsigned mode = static_cast<std::uint32_t>(h.mode) & kModePerm;
        auto file = openTargetFile(target, mode);
        if (!file) return std::unexpected(file.error());
        TarEntrySource data{pipe, std::move(piece.buffer), piece.size, piece.last};
        // Hashed as it is written, when the caller wants the files' digests.
        Result<HashStatePtr> hash = digest ? newHashState(HashAlgorithm::Sha256)
                                           : Result<HashStatePtr>(std::unexpected(Error{}));
        std::int64_t offset = 0;
        for (;;) {
            auto chunk = data.next();
            if (!chunk) return std::unexpected(chunk.error());
            if (chunk->empty()) break;
            if (auto st = file->file.write(*chunk); !st) return st;
            if (hash && !hashUpdate(**hash, *chunk)) hash = std::unexpected(Error{});
            // The disk takes each piece while the next one is inflated, so the flush at the
            // end waits for little more than the last.
            file->file.writeBehind(offset, static_cast<std::int64_t>(chunk->size()));
            offset += static_cast<std::int64_t>(chunk->size());
        }
        flusher.add(std::move(*file));
        std::string sha;
        std::array<unsigned char, 32> sum{};
        if (hash && hashFinish(**hash, sum)) {
            sha = hexEncode(sum);
            digest(target, sha);
        }
        written[key] = {target, h.size, sha};
        return {};
    }

    // A hard link is the earlier file under a second name: a copy of what this extraction
    // wrote there. Anything else (a later entry, a directory, a link, a name outside the
    // destination) is refused by name.
    Status copyHardLink(const TarHeader& h, const std::string& target) {
        const std::string from = joinPath({dest, cleanPath(h.linkName)});
        const auto it = written.find(windowsNameKey(from));
        if (h.linkName.empty() || isUnsafeMemberName(h.linkName) ||
            !targetIsContained(dest, from, style) || it == written.end()) {
            return std::unexpected(
                makeError(strfmt("tar: %s: hard link to %s, which is not an earlier file of this "
                                 "archive",
                                 h.name.c_str(), h.linkName.c_str()),
                          ErrorKind::Invalid));
        }
        // A link to itself (as Windows compares names): the file is there already.
        if (it->first == windowsNameKey(target)) return {};
        if (auto st = flusher.drain(); !st) return st;
        const TarWritten source = it->second;
        if (auto st = addNeeded(source.size); !st) return st;
        if (auto st = makeDirectories(pathDir(target)); !st) return st;
        if (auto st = checkNotDirectory("tar", h.name, target); !st) return st;
        const unsigned mode = static_cast<std::uint32_t>(h.mode) & kModePerm;
        if (auto st = writeTargetFile(target, source.target, mode); !st) return st;
        // A copy: what it holds was hashed when the file it copies was written.
        if (digest && !source.sha256.empty()) digest(target, source.sha256);
        written[windowsNameKey(target)] = source;
        written[windowsNameKey(target)].target = target;
        return {};
    }

    // Inflation runs ahead on its own thread while this one writes the files in archive
    // order, so an error still stops the extraction at the entry where it occurs. Every file
    // written is flushed and closed before this returns, and a failure to flush one comes
    // before any failure of the entries after it.
    Status run(TarGzReader& reader) {
        Status st = runEntries(reader);
        Status finished = flusher.drain();
        return finished ? st : finished;
    }

    Status runEntries(TarGzReader& reader) {
        TarPipe pipe;
        TarInflaterThread inflater{pipe, std::thread([&] { inflateEntries(reader, pipe); })};
        for (;;) {
            if (auto st = flusher.status(); !st) return st;
            TarPiece piece = pipe.take();
            if (piece.kind == TarPiece::Kind::Failure) return std::unexpected(piece.error);
            if (piece.kind == TarPiece::Kind::End) return {};
            const TarHeader& h = piece.header;
            if (h.name.empty()) continue;
            const std::string target = joinPath({dest, cleanPath(h.name)});
            // The root entry ("./", as `tar -C dir .` writes it first) names the destination.
            if (target == dest && h.typeflag == kTarTypeDir) continue;
            // Before the type test: a link or device with an escaping name fails as well.
            if (auto st = checkMemberTarget("tar", dest, target, h.name, style); !st) return st;
            if (auto st = checkNameIsUtf8("tar", h.name); !st) return st;
            const TarEntryKind kind = tarEntryKind(h.typeflag);
            if (writerTakesData(h)) {
                if (auto st = writeFile(pipe, piece, target); !st) return st;
            } else if (kind == TarEntryKind::HardLink) {
                if (auto st = copyHardLink(h, target); !st) return st;
            } else if (kind == TarEntryKind::Directory) {
                // A directory of the archive that cannot be made is a failure, not a success
                // with the directory missing.
                if (auto st = makeDirectories(target); !st) return st;
            }
        }
    }
};

}  // namespace

Status extractTarGz(std::string_view archivePath, std::string_view destDir) {
    return extractTarGzWith(archivePath, destDir, {});
}

Status extractTarGzWith(std::string_view archivePath, std::string_view destDir,
                        const FreeSpaceFn& freeSpace) {
    auto source = openFileByteSource(archivePath);
    if (!source) return std::unexpected(source.error());
    return extractTarGzSource(std::move(*source), destDir, {.freeSpace = freeSpace});
}

Status extractTarGzSource(const ByteSource& archive, std::string_view destDir,
                          const ExtractOptions& options) {
    const std::string dest = cleanPath(destDir);
    // Measured once: every check of this extraction is against the space before it began.
    const auto free = freeSpaceOf(options.freeSpace, dest);

    // A download in one stream brings its trailer last: it is unpacked as it comes, every file
    // counted against the free space before it is written.
    const ByteRange trailer{archive.size - 4, 4};
    if (archive.size >= 4 && !hasArrived(archive, trailer)) {
        auto reader = openTarGzSource(archive, false);
        if (!reader) return std::unexpected(reader.error());
        TarWriter counted{dest, nativePathStyle(), free, 0, true, options.digest};
        return counted.run(*reader);
    }

    auto reader = openTarGzSource(archive);
    if (!reader) return std::unexpected(reader.error());
    // A single gzip member tells its length in its trailer: when that much is free, the stream
    // may not pass it. That spares a walk over every header first, which would inflate the
    // archive twice. Several members, or a stream longer than announced, show only on the
    // way: then the extraction starts again after the walk (what was written so far is within
    // the announced length, which was free). A trailer that asks for more than is free is only
    // believed after the walk: the last four bytes may be no trailer at all.
    if (const auto announced = reader->announcedLength();
        announced && (!free || *announced <= *free)) {
        reader->expectAnnouncedLength();
        TarWriter writer{dest, nativePathStyle(), free, *announced, false, options.digest};
        Status st = writer.run(*reader);
        if (st || !reader->isAnnouncedLengthFailure(st.error())) return st;
        reader = openTarGzSource(archive);
        if (!reader) return std::unexpected(reader.error());
    }
    if (free) {
        if (auto st = checkTarDiskSpaceByWalk(archive, dest, *free); !st) return st;
    }
    TarWriter walked{dest, nativePathStyle(), std::nullopt, 0, false, options.digest};
    return walked.run(*reader);
}

}  // namespace kestrova
