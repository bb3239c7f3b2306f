#include "workdir/workdir.h"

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

LeftoverAction leftoverAction(std::string_view name) {
    if (name.find(".old_") != std::string_view::npos || name.ends_with(".tmp")) {
        return LeftoverAction::Remove;
    }
    if (name.starts_with("core_download") || name.starts_with("jre_download")) {
        return LeftoverAction::RemoveIfOlderThanHour;
    }
    return LeftoverAction::Keep;
}

void cleanupOrphanedFilesAt(std::string_view directory, fs::file_time_type now) {
    using namespace std::chrono;
    const std::int64_t nowNanos =
        duration_cast<nanoseconds>(file_clock::to_sys(now).time_since_epoch()).count();
    constexpr std::int64_t kHourNanos = 3'600'000'000'000;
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
                // files may carry any name, ".tmp" ones too.
                if (dir == directory && e.name == kStagingDirName) continue;
                pending.push_back(path);
                continue;
            }
            // A link is a leaf wherever it points: never entered, and removed as a link only.
            switch (leftoverAction(e.name)) {
                case LeftoverAction::Keep:
                    break;
                case LeftoverAction::Remove:
                    (void)removeEntry(path);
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
