#include "workdir/workdir.h"

#include <charconv>
#include <chrono>
#include <vector>

#include "base/path.h"
#include "base/platform.h"

namespace kestrova {

namespace fs = std::filesystem;

std::string getKestrovaDir() {
    std::string base = getEnv("APPDATA");
    if (base.empty()) base = joinPath({getEnv("USERPROFILE"), "AppData", "Roaming"});
    return joinPath({base, kDataDirName});
}

std::string getCoreExecutable(std::string_view dataDir) {
    return joinPath({dataDir, kCoreDirName, kExeName});
}

std::string getCoreDir(std::string_view dataDir) {
    return joinPath({dataDir, kCoreDirName});
}

std::string getCoreAsar(std::string_view dataDir) {
    return joinPath({dataDir, kCoreDirName, kResourcesDirName, kAsarName});
}

std::string getInstalledBootstrapper(std::string_view dataDir) {
    return joinPath({dataDir, kExeName});
}

std::string getCoreDownload(std::string_view dataDir, bool tarGz) {
    return joinPath({dataDir, std::string(kCoreDownloadPrefix) + (tarGz ? ".tar.gz" : ".zip")});
}

std::string getRunLogPath(std::string_view dataDir) {
    return joinPath({dataDir, kLogsDirName, kRunLogName});
}

std::string temporaryPathFor(std::string_view path) {
    return std::string(path) + std::string(kTemporarySuffix);
}

std::string newBuildPathFor(std::string_view exePath) {
    return std::string(exePath) + std::string(kNewBuildSuffix);
}

LeftoverAction leftoverAction(std::string_view name) {
    if (name.find(kSetAsideMark) != std::string_view::npos || name.ends_with(kTemporarySuffix)) {
        return LeftoverAction::Remove;
    }
    if (name.starts_with(kCoreDownloadPrefix) || name.starts_with(kJreDownloadPrefix)) {
        return LeftoverAction::RemoveIfOlderThanHour;
    }
    return LeftoverAction::Keep;
}

namespace {

// True when the entry may be the running program's own: modified since shortly before the run
// started, or set aside ("<name>.old_<ns>") since then.
bool writtenThisRun(const DirEntry& e, std::int64_t sinceNanos) {
    if (e.modifiedNanos >= sinceNanos) return true;
    const size_t mark = e.name.rfind(kSetAsideMark);
    if (mark == std::string::npos) return false;
    std::int64_t stamp = 0;
    const char* first = e.name.data() + mark + kSetAsideMark.size();
    const char* last = e.name.data() + e.name.size();
    const auto [end, ec] = std::from_chars(first, last, stamp);
    return ec == std::errc() && end == last && stamp >= sinceNanos;
}

}  // namespace

void cleanupOrphanedFilesAt(std::string_view directory, fs::file_time_type now) {
    using namespace std::chrono;
    const std::int64_t nowNanos =
        duration_cast<nanoseconds>(file_clock::to_sys(now).time_since_epoch()).count();
    constexpr std::int64_t kHourNanos = 3'600'000'000'000;
    const std::int64_t ownSince = nowNanos - duration_cast<nanoseconds>(kOwnRunMargin).count();
    // Our own walk instead of recursive_directory_iterator: that one ends the whole walk at the
    // first directory it cannot read, and on Windows it enters junctions.
    std::vector<std::string> pending{std::string(directory)};
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        const auto entries = listDirectory(dir);
        if (!entries) continue;
        for (const DirEntry& e : *entries) {
            const std::string path = joinPath({dir, e.name});
            if (e.kind == EntryKind::Directory) {
                // A staged install is the start's to finish or remove, never the walk's: its
                // files may carry any name, ".tmp" ones too. So is the run log's directory,
                // where another run may be trimming the log through a temporary file.
                if (dir == directory && (e.name == kStagingDirName || e.name == kLogsDirName)) {
                    continue;
                }
                pending.push_back(path);
                continue;
            }
            // A link is a leaf wherever it points: never entered, and removed as a link only.
            switch (leftoverAction(e.name)) {
                case LeftoverAction::Keep:
                    break;
                case LeftoverAction::Remove:
                    if (!writtenThisRun(e, ownSince)) (void)removeEntry(path);
                    break;
                case LeftoverAction::RemoveIfOlderThanHour:
                    if (nowNanos - e.modifiedNanos > kHourNanos) (void)removeEntry(path);
                    break;
            }
        }
    }
}

void cleanupOrphanedFiles(std::string_view directory) {
    cleanupOrphanedFilesAt(directory, fs::file_time_type::clock::now());
}

}  // namespace kestrova
