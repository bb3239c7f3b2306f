/*
 * Decides whether the installed core matches an update answer, stopping at the first check that
 * settles it. The installed files are only tested for existence, never hashed here; their version
 * and digests come from marker files, which readMarker loads and checkFreshness compares with the
 * answer.
 */
#include "install/freshness.h"

#include "base/files.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/text.h"
#include "files/small_file.h"
#include "workdir/workdir.h"

namespace kestrova {

// Filled by position, so the order must follow the struct's fields; they are all strings, and a
// swap would still compile.
LauncherPaths launcherPaths(std::string_view dataDir) {
    return LauncherPaths{
        getCoreExecutable(dataDir),
        getCoreAsar(dataDir),
        joinPath({dataDir, kCoreVersionFile}),
        joinPath({dataDir, kCoreHashFile}),
        joinPath({dataDir, kAsarHashFile}),
        getCoreDir(dataDir),
    };
}

std::optional<std::string> readMarker(std::string_view path) {
    return readSmallFile(path, kMarkerReadLimit);
}

Freshness checkFreshness(const LauncherPaths& paths, const UpdateResponse& info) {
    if (!fileExists(paths.exe)) return Freshness::Stale;
    if (!fileExists(paths.asar)) return Freshness::Stale;
    if (!info.LauncherVersion.empty()) {
        // The version compares exactly; only the marker is trimmed (editors add a line end).
        const auto version = readMarker(paths.versionMarker);
        if (!version || trimSpace(*version) != info.LauncherVersion) return Freshness::Stale;
    }
    // A missing or unreadable asar marker falls through to the core hash; a readable one that
    // differs is Stale at once.
    if (!info.AsarHash.empty()) {
        // After a fast update only this marker is current, so it decides alone.
        if (const auto asarHash = readMarker(paths.asarHashMarker)) {
            return equalFoldAscii(trimSpace(*asarHash), trimSpace(info.AsarHash))
                       ? Freshness::Current
                       : Freshness::Stale;
        }
    }
    // An answer with every field empty ends here: files that exist count as Current.
    if (info.LauncherHash.empty()) return Freshness::Current;
    const auto coreHash = readMarker(paths.coreHashMarker);
    if (!coreHash) return Freshness::Stale;
    return equalFoldAscii(trimSpace(*coreHash), trimSpace(info.LauncherHash)) ? Freshness::Current
                                                                              : Freshness::Stale;
}

}  // namespace kestrova
