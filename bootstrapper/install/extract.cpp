#include "install/extract.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/strfmt.h"
#include "download/file_replace.h"
#include "install/member_path.h"
#include "install/tar_reader.h"
#include "install/zip_reader.h"
#include "splash/splash.h"
#include "workdir/workdir.h"

namespace kestrova {

namespace {

constexpr unsigned kMinWorkers = 2;
constexpr unsigned kMaxWorkers = 6;
constexpr std::int64_t kProgressEvery = 10;

struct extractTask {
    const ZipMember* file;
    std::string target;
};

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
    if (slash == std::string::npos) return {};
    const std::string candidate = first.substr(0, slash + 1);
    for (const ZipMember& m : members) {
        if (!slashed(m.name).starts_with(candidate)) return {};
    }
    return candidate;
}

Error slipError(const char* format, std::string_view name) {
    return makeError(strfmt(format, std::string(name).c_str()), ErrorKind::Invalid);
}

}  // namespace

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
                      const ExtractProgressFn& progress, unsigned logicalProcessors) {
    auto archive = openZip(archivePath);
    if (!archive) return std::unexpected(archive.error());

    const std::string prefix = commonPrefix(archive->members);
    const PathStyle style = nativePathStyle();
    const std::string dest = cleanPath(destDir);

    std::set<std::string> created;
    std::vector<extractTask> tasks;
    for (const ZipMember& m : archive->members) {
        std::string_view name = m.name;
        if (!prefix.empty() && name.starts_with(prefix)) name.remove_prefix(prefix.size());
        if (name.empty()) continue;
        const std::string target = joinPath({dest, cleanPath(name)});
        if (target == dest && m.isDir()) continue;
        if (!targetIsContained(dest, target, style) || isUnsafeMemberName(name)) {
            return std::unexpected(slipError("zip slip security check failed: %s", name));
        }
        if (m.isDir()) {
            if (auto st = ensureDirectory(created, target); !st) return st;
            continue;
        }
        if (auto st = ensureDirectory(created, pathDir(target)); !st) return st;
        tasks.push_back({&m, target});
    }
    if (tasks.empty()) return {};

    const unsigned workers = extractWorkerCount(tasks.size(), logicalProcessors);
    // The queue is complete before any worker starts; workers take tasks by index.
    const auto total = static_cast<std::int64_t>(tasks.size());
    std::atomic<size_t> nextTask{0};
    std::atomic<std::int64_t> finished{0};
    std::once_flag errorOnce;
    Error firstError;
    bool failed = false;
    auto record = [&](const Error& e) {
        std::call_once(errorOnce, [&] {
            firstError = e;
            failed = true;
        });
    };
    auto work = [&] {
        for (;;) {
            const size_t i = nextTask.fetch_add(1);
            if (i >= tasks.size()) return;
            const extractTask& task = tasks[i];
            auto stream = openZipMember(*archive, *task.file);
            if (!stream) return record(stream.error());
            const ReadFn source = [&stream](std::span<char> buf) { return stream->read(buf); };
            if (auto st = writeTargetFile(task.target, source, task.file->mode & kModePerm); !st) {
                return record(st.error());
            }
            const std::int64_t done = finished.fetch_add(1) + 1;
            if (progress && total > 0 && (done % kProgressEvery == 0 || done == total)) {
                progress(extractPercent(done, total),
                         strfmt("✦ Распаковка Святилища (%lld / %lld)...",
                                static_cast<long long>(done), static_cast<long long>(total)));
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) pool.emplace_back(work);
    for (std::thread& t : pool) t.join();
    if (failed) return std::unexpected(firstError);
    return {};
}

Status extractTarGz(std::string_view archivePath, std::string_view destDir) {
    auto reader = openTarGz(archivePath);
    if (!reader) return std::unexpected(reader.error());
    const PathStyle style = nativePathStyle();
    const std::string dest = cleanPath(destDir);
    for (;;) {
        auto next = reader->next();
        if (!next) return std::unexpected(next.error());
        if (!*next) return {};
        const TarHeader& h = **next;
        if (h.name.empty()) continue;
        const std::string target = joinPath({dest, cleanPath(h.name)});
        // Before the type test: a link or device with an escaping name fails as well.
        if (!targetIsContained(dest, target, style) || isUnsafeMemberName(h.name)) {
            return std::unexpected(slipError("tar slip security check failed: %s", h.name));
        }
        if (h.typeflag == kTarTypeFile) {
            if (auto st = makeDirectories(pathDir(target)); !st) return st;
            const ReadFn source = [&reader](std::span<char> buf) { return reader->read(buf); };
            const unsigned mode = static_cast<std::uint32_t>(h.mode) & kModePerm;
            if (auto st = writeTargetFile(target, source, mode); !st) return st;
        } else if (h.typeflag == kTarTypeDir) {
            (void)makeDirectories(target);
        }
    }
}

}  // namespace kestrova
