#include "base/console.h"
#include "base/files.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "download/fetch_verified.h"
#include "files/file_io.h"
#include "files/file_replace.h"
#include "files/sha.h"
#include "install/freshness.h"
#include "install/launcher.h"
#include "install/markers.h"
#include "install/staged_install.h"
#include "process/cmd.h"
#include "splash/splash.h"
#include "workdir/workdir.h"

namespace kestrova {

bool tryFastAsarUpdate(std::string_view exePath, std::string_view asarPath,
                       std::string_view versionMarker, std::string_view asarHashMarker,
                       const UpdateResponse& info,
                       const std::function<void(std::string_view)>& writeStep) {
    if (info.AsarURL.empty() || info.AsarHash.empty()) return false;
    if (!fileExists(exePath) || !fileExists(asarPath)) return false;
    if (!info.LauncherVersion.empty()) {
        // A new launcher version always takes the full installation.
        const auto version = readMarker(versionMarker);
        if (!version || trimSpace(*version) != trimSpace(info.LauncherVersion)) return false;
    }

    consoleWrite("» Быстрое обновление ядра (app.asar)...\n");
    UpdateProgress(globalSplash(), 25, "✦ Быстрое обновление Святилища... ✦");
    const std::string expected(trimSpace(info.AsarHash));
    const RemoveOnExit tmp{temporaryPathFor(asarPath)};
    (void)removeFile(tmp.path);

    VerifiedFetch fetch{.url = info.AsarURL, .destPath = tmp.path, .label = "Kestrova Core (ASAR)"};
    fetch.size = info.AsarSize;
    fetch.digest = expected;
    fetch.attempts = 2;
    // The retry always joins with "?", even after a query.
    fetch.cacheBusting = CacheBusting::AlwaysQuery;
    if (!fetchVerified(fetch)) return false;
    // On the disk before the commit record counts it. Our own download, never marked
    // read-only, so it may be opened for writing again.
    if (auto file = openFile(tmp.path, OpenMode::WriteExisting); !file || !file->flush()) {
        return false;
    }

    killRunningLauncher();
    // Staged like a full install: the new app.asar, the markers and the list of installed
    // files change together, so a crash leaves the old app.asar or the new one, never a part.
    const std::string dataDir = pathDir(versionMarker);
    if (!beginStaging(dataDir)) return false;
    const std::string rel = std::string(kResourcesDirName) + "/" + std::string(kAsarName);
    const std::string staged = joinPath({stagedFilesDir(dataDir), rel});
    if (!makeDirectories(pathDir(staged)) || !renameFile(tmp.path, staged, HoldWait::Fresh)) {
        (void)removeTree(stagingDir(dataDir));
        return false;
    }
    const auto size = fileSize(staged);
    if (!size) return false;
    StagedInstall install;
    install.moves = {CoreFile{rel, *size}};
    if (!info.LauncherVersion.empty()) {
        install.markers.emplace_back(pathBase(versionMarker), info.LauncherVersion);
    }
    install.markers.emplace_back(pathBase(asarHashMarker), expected);
    if (auto record = readCoreFiles(dataDir)) {
        bool listed = false;
        for (CoreFile& f : *record) {
            if (equalFoldAscii(f.path, rel)) {
                f.size = *size;
                listed = true;
            }
        }
        if (!listed) record->push_back(CoreFile{rel, *size});
        install.record = std::move(record);
    }
    if (!commitStaging(dataDir, install, writeStep)) {
        (void)removeTree(stagingDir(dataDir));
        return false;
    }
    return applyStaging(dataDir, writeStep).has_value();
}

}  // namespace kestrova
