#include "base/console.h"
#include "base/files.h"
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
#include "process/cmd.h"
#include "splash/splash.h"
#include "workdir/workdir.h"

namespace kestrova {

bool tryFastAsarUpdate(std::string_view exePath, std::string_view asarPath,
                       std::string_view versionMarker, std::string_view asarHashMarker,
                       const UpdateResponse& info) {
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

    killRunningLauncher();
    auto source = openFile(tmp.path, OpenMode::Read);
    if (!source) return false;
    const ReadFn read = [&source](std::span<char> buf) { return source->read(buf); };
    const Status written = writeTargetFile(asarPath, read, 0644);
    (void)source->close();
    if (!written) return false;
    if (!info.LauncherVersion.empty()) writeMarker(versionMarker, info.LauncherVersion);
    writeMarker(asarHashMarker, expected);
    return true;
}

}  // namespace kestrova
