#include "workdir/workdir.h"

#include <chrono>
#include <system_error>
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
    // Our own walk instead of recursive_directory_iterator: that one ends the whole walk at the
    // first directory it cannot read.
    std::vector<fs::path> pending{fsPath(directory)};
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& entry = it->path();
            std::error_code sec;
            const fs::file_status st = fs::symlink_status(entry, sec);
            if (sec) continue;
            if (fs::is_directory(st)) {
                pending.push_back(entry);
                continue;
            }
            const std::string name = fromFsPath(entry.filename());
            switch (leftoverAction(name)) {
                case LeftoverAction::Keep:
                    break;
                case LeftoverAction::Remove:
                    fs::remove(entry, sec);
                    break;
                case LeftoverAction::RemoveIfOlderThanHour: {
                    const auto mtime = fs::last_write_time(entry, sec);
                    if (!sec && now - mtime > std::chrono::hours(1)) fs::remove(entry, sec);
                    break;
                }
            }
        }
    }
}

void cleanupOrphanedFiles(std::string_view directory) {
    cleanupOrphanedFilesAt(directory, fs::file_time_type::clock::now());
}

}  // namespace kestrova
