/*
 * Stages an update by fetching only the parts of the release archive whose files differ from the
 * installed ones. stageChangedMembers first gets and checks the index, plans the extraction as for
 * a full archive, compares installed files on several threads and works out the byte spans to
 * fetch; the staging directory is begun only after those steps have succeeded. The fetched spans
 * then serve as the archive's byte source for runZipPlan, and the digests it reports are matched
 * with the index. Positions tie the data together: one indexes the plan's tasks, the release list
 * and the changed flags, while a task's `member` indexes both the index's and the archive's
 * members.
 */
#include "install/delta_update.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "archive/byte_source.h"
#include "archive/member_names.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "download/download.h"
#include "download/fetch_verified.h"
#include "files/file_io.h"
#include "files/sha.h"
#include "files/small_file.h"
#include "install/core_index.h"
#include "update/release_signature.h"
#include "workdir/workdir.h"

namespace kestrova {

namespace {

Error deltaError(const std::string& why) {
    return makeError(why, ErrorKind::Invalid);
}

// A staged target as the list names it: relative to `dest`, "/" between elements.
std::string relativeTo(const std::string& dest, const std::string& target) {
    std::string rel = target.substr(dest.size() + 1);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    return rel;
}

// The index fetched and checked against the answer: its digest, the archive it describes.
Result<CoreIndex> fetchIndex(std::string_view dataDir, const UpdateResponse& info,
                             const DeltaOptions& options) {
    const RemoveOnExit file{getCoreDownload(dataDir, false) + ".index"};
    VerifiedFetch fetch{
        .url = info.LauncherIndexURL, .destPath = file.path, .label = "Kestrova Core (index)"};
    // The same bound caps the download, the read below and, as the default limit, the parse.
    fetch.limit = static_cast<std::int64_t>(kCoreIndexMaxBytes);
    fetch.digest = std::string(trimSpace(info.LauncherIndexHash));
    // A second attempt past a cache that kept the previous release's index.
    fetch.attempts = 2;
    fetch.downloadError = "индекс архива не загружен: %w";
    fetch.digestError = "контрольная сумма индекса архива не совпадает: ожидалось %s, получено %s";
    if (Status got = fetchVerified(fetch); !got) return std::unexpected(got.error());
    const auto text = readSmallFile(file.path, kCoreIndexMaxBytes);
    if (!text) return std::unexpected(deltaError("индекс архива не читается"));
    auto index = parseCoreIndex(*text);
    if (!index) return std::unexpected(index.error());
    // The answer's digest may have capitals or spaces around it, while the parser lets only lower
    // case through for the index's.
    if (!equalFoldAscii(index->archiveSha256, trimSpace(info.LauncherHash))) {
        return std::unexpected(deltaError("индекс описывает другой архив"));
    }
    // Without a signed size, 0, there is nothing to compare, and the index's own size stands.
    if (options.signedSize > 0 && index->archiveSize != options.signedSize) {
        return std::unexpected(
            deltaError(strfmt("индекс описывает архив в %lld байт, а подписан архив в %lld байт",
                              static_cast<long long>(index->archiveSize),
                              static_cast<long long>(options.signedSize))));
    }
    return index;
}

// Whether the installed file already holds the member: its size, the digest the list gives
// for it, and its content hashed again.
bool installedHolds(const std::string& path, const CoreFile& member, const CoreFile* listed) {
    // The cheap tests go first and can only say "changed": a matching list entry still leads to
    // the size on disk and the hash. A list entry without a digest is compared by size alone here.
    if (listed && (listed->size != member.size ||
                   (!listed->sha256.empty() && listed->sha256 != member.sha256))) {
        return false;
    }
    const auto size = fileSize(path);
    if (!size || *size != member.size) return false;
    const auto sum = calculateSHA256(path);
    return sum && *sum == member.sha256;
}

// The changed members, by task: false where the installed file already holds the member.
// Hashed by a few threads: a core's files are some hundreds of megabytes.
std::vector<bool> changedMembers(std::string_view dataDir, const CoreFileList& release) {
    std::map<std::string, CoreFile> listed;
    // Without a readable list each file is judged by what is on the disk. The key makes names that
    // Windows takes for one file match.
    if (const auto previous = readCoreFiles(dataDir)) {
        for (const CoreFile& f : *previous) listed[windowsNameKey(f.path)] = f;
    }
    const std::string core = joinPath({dataDir, kCoreDirName});
    // Of char, not bool: std::vector<bool> packs its elements into shared words, so threads
    // setting neighbouring flags would race.
    std::vector<char> changed(release.size(), 1);
    std::atomic<size_t> next{0};
    const auto work = [&] {
        // fetch_add gives each position to exactly one thread, so the flags need no lock; a thread
        // ends when it draws a position past the last.
        for (size_t i; (i = next.fetch_add(1)) < release.size();) {
            const CoreFile& m = release[i];
            const auto it = listed.find(windowsNameKey(m.path));
            const CoreFile* entry = it == listed.end() ? nullptr : &it->second;
            changed[i] = !installedHolds(joinPath({core, m.path}), m, entry);
        }
    };
    const unsigned workers =
        extractWorkerCount(release.size(), std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    // Counts from 1 because the calling thread does a share as well: 3 files on 8 processors give
    // 3 workers, two threads and this one. For an empty release the count is 0, no thread starts,
    // and work() returns at once.
    for (unsigned w = 1; w < workers; ++w) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    return std::vector<bool>(changed.begin(), changed.end());
}

}  // namespace

// A tar.gz is one compressed stream, so its members have no records that could be fetched on their
// own.
bool deltaOffered(const UpdateResponse& info, bool tarGz) {
    return !tarGz && !info.LauncherIndexURL.empty() &&
           isSha256Hex(trimSpace(info.LauncherIndexHash)) &&
           isSha256Hex(trimSpace(info.LauncherHash));
}

Result<StagedDelta> stageChangedMembers(std::string_view dataDir, const UpdateResponse& info,
                                        StagedDigests& digests, const DeltaOptions& options) {
    auto index = fetchIndex(dataDir, info, options);
    if (!index) return std::unexpected(index.error());

    // The members as the archive's central directory would give them, each record where the
    // index says; then the same plan a full extraction makes, with the same refusals.
    ZipArchive archive;
    // Filled in index order, so that a task's `member` finds the same entry in both lists. The
    // index gives each record's end directly, and zipMemberOf does not set it.
    for (const CoreIndexMember& m : index->members) {
        ZipMember z = zipMemberOf(m);
        z.recordEnd = m.recordOffset + m.recordLength;
        archive.members.push_back(std::move(z));
    }
    for (ZipMember& z : archive.members) z.nextRecord = archive.members.size();
    const std::string staged = stagedFilesDir(dataDir);
    auto plan = planZipExtraction(archive.members, staged);
    if (!plan) return std::unexpected(plan.error());

    StagedDelta delta;
    // Takes every task, changed or not, in plan order, so that changed[i] below speaks of
    // plan->tasks[i].
    for (const ZipTask& t : plan->tasks) {
        const CoreIndexMember& m = index->members[t.member];
        delta.release.push_back({relativeTo(plan->dest, t.target),
                                 static_cast<std::int64_t>(m.uncompressedSize), m.sha256});
    }
    const std::vector<bool> changed = changedMembers(dataDir, delta.release);

    // The changed records, neighbours merged, as spans of the archive.
    ZipPlan fetchPlan{.dest = plan->dest, .memberDirs = plan->memberDirs};
    std::vector<FileSpan> spans;
    std::vector<FileSpan> records;
    for (size_t i = 0; i < plan->tasks.size(); ++i) {
        if (!changed[i]) continue;
        const ZipTask& t = plan->tasks[i];
        const CoreIndexMember& m = index->members[t.member];
        fetchPlan.tasks.push_back(t);
        // Both ends of a span are inclusive: a record at 1000 with length 200 becomes 1000 to
        // 1199.
        records.push_back({static_cast<std::int64_t>(m.recordOffset),
                           static_cast<std::int64_t>(m.recordOffset + m.recordLength) - 1});
    }
    // The staging directory gets the archive's own directories and the changed files' parents.
    fetchPlan.dirs = plan->memberDirs;
    for (const ZipTask& t : fetchPlan.tasks) fetchPlan.dirs.push_back(pathDir(t.target));
    // Tasks follow the index's order, not that of the offsets, and the merge below looks only at
    // the last span.
    std::sort(records.begin(), records.end(),
              [](const FileSpan& a, const FileSpan& b) { return a.first < b.first; });
    for (const FileSpan& r : records) {
        // The gap is the number of bytes strictly between the two. After a span ending at 999, a
        // record at 66536 leaves 65536 bytes and is merged; one at 66537 starts a new span.
        if (!spans.empty() && r.first - spans.back().last - 1 <= kDeltaMergeGap) {
            spans.back().last = std::max(spans.back().last, r.last);
        } else {
            spans.push_back(r);
        }
    }
    // Includes the gaps taken in by merging, as those bytes are fetched too.
    for (const FileSpan& s : spans) delta.fetched += s.last - s.first + 1;
    delta.changed = fetchPlan.tasks.size();
    // Exactly half is still accepted. The division rounds down, so an archive of 1001 bytes allows
    // 500.
    if (delta.fetched > index->archiveSize / 2) {
        return std::unexpected(
            deltaError(strfmt("изменённые файлы занимают %.1f МБ из %.1f МБ архива",
                              static_cast<double>(delta.fetched) / 1048576.0,
                              static_cast<double>(index->archiveSize) / 1048576.0)));
    }

    if (Status begun = beginStaging(dataDir); !begun) return std::unexpected(begun.error());
    // The digests describe staged files, so entries from an earlier staging must not outlive it.
    digests.clear();
    // Nothing to download or unpack. The callback is still made, and the archive's directories are
    // created here because runZipPlan, which otherwise does it, is not called.
    if (fetchPlan.tasks.empty()) {
        if (options.fetched) options.fetched();
        for (const std::string& d : fetchPlan.dirs) {
            if (Status made = makeDirectories(d); !made) return std::unexpected(made.error());
        }
        return delta;
    }
    const RemoveOnExit spanFile{getCoreDownload(dataDir, false) + ".delta"};
    DownloadOptions download;
    download.maxSize = options.signedSize;
    // The members keep their archive offsets, so the span file has to hold each span at the place
    // it has in the archive.
    if (Status got = downloadFileSpans(options.archiveUrl, spanFile.path, "Kestrova Core",
                                       index->archiveSize, spans, download);
        !got) {
        return std::unexpected(got.error());
    }
    if (options.fetched) options.fetched();
    auto source = openFileByteSource(spanFile.path);
    if (!source) return std::unexpected(source.error());
    archive.source = std::move(*source);

    // Each staged file must hold what the index says: the zip reader checks its CRC-32 and
    // size, this its SHA-256.
    std::mutex mu;
    std::map<std::string, std::string> written;
    const ExtractOptions extract{
        .progress = options.progress,
        .digest = [&](const std::string& target, const std::string& sha256) {
            // runZipPlan reports digests from its worker threads, so the map needs the lock.
            std::lock_guard lock(mu);
            written[target] = sha256;
        }};
    // The last argument has the local headers read from the fetched records, since the index does
    // not tell where a member's data begins.
    if (Status unpacked = runZipPlan(archive, fetchPlan, extract, true); !unpacked) {
        return std::unexpected(unpacked.error());
    }
    for (const ZipTask& t : fetchPlan.tasks) {
        const CoreIndexMember& m = index->members[t.member];
        const auto it = written.find(t.target);
        // A file whose hashing failed is never reported, so its absence from the map is refused
        // like a wrong digest.
        if (it == written.end() || it->second != m.sha256) {
            return std::unexpected(
                deltaError(strfmt("%s не совпадает с индексом архива", t.name.c_str())));
        }
        digests.add(t.target, m.sha256);
    }
    return delta;
}

}  // namespace kestrova
