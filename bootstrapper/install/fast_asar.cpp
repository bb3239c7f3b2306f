#include "base/console.h"
#include "base/files.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "download/download.h"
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

namespace {

bool acceptDownload(const std::string& tmp, const UpdateResponse& info, std::string_view expected) {
    if (info.AsarSize > 0) {
        const auto size = fileSize(tmp);
        // A wrong size is rejected before any digest is computed.
        if (!size || *size != info.AsarSize) return false;
    }
    const auto sum = calculateSHA256(tmp);
    return sum && equalFoldAscii(*sum, expected);
}

}  // namespace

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
    const RemoveOnExit tmp{std::string(asarPath) + ".tmp"};
    (void)removeFile(tmp.path);

    bool accepted = false;
    for (int attempt = 1; attempt <= 2 && !accepted; ++attempt) {
        // The retry always joins with "?", even after a query.
        const std::string url = attempt == 1
                                    ? info.AsarURL
                                    : strfmt("%s?t=%lld", info.AsarURL.c_str(),
                                             static_cast<long long>(unixNanos() / 1'000'000'000));
        if (!downloadFileWithProgress(url, tmp.path, "Kestrova Core (ASAR)") ||
            !acceptDownload(tmp.path, info, expected)) {
            (void)removeFile(tmp.path);
            continue;
        }
        accepted = true;
    }
    if (!accepted) return false;

    killRunningLauncher();
    // Staged like a full install: the new app.asar, the markers and the list of installed
    // files change together, so a crash leaves the old app.asar or the new one, never a part.
    const std::string dataDir = pathDir(versionMarker);
    if (!beginStaging(dataDir)) return false;
    const std::string rel = "resources/app.asar";
    const std::string staged = joinPath({stagedFilesDir(dataDir), rel});
    if (!makeDirectories(pathDir(staged)) || !renameFile(tmp.path, staged)) {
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
