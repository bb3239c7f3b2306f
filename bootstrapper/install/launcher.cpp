#include "install/launcher.h"

#include <chrono>
#include <thread>

#include "base/console.h"
#include "base/files.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "buildinfo.h"
#include "download/fetch_verified.h"
#include "files/file_io.h"
#include "files/sha.h"
#include "install/extract.h"
#include "install/markers.h"
#include "install/zip_reader.h"
#include "process/cmd.h"
#include "update/release_signature.h"
#include "workdir/workdir.h"

namespace kestrova {

namespace {

// Waits until no process holds the executable, so that extraction can replace it.
void waitForRelease(const std::string& exe, const LauncherOptions& options) {
    if (!fileExists(exe)) return;
    for (int i = 0; i < options.releaseTries; ++i) {
        // Opened for writing without creating or truncating it.
        if (auto f = openFile(exe, OpenMode::WriteExisting)) return;
        std::this_thread::sleep_for(options.releasePause);
    }
}

}  // namespace

LauncherOptions defaultLauncherOptions() {
    return LauncherOptions{kBaseUrl};
}

std::string coreArchiveUrl(const UpdateResponse& info, std::string_view baseUrl) {
    if (!info.LauncherURL.empty()) return info.LauncherURL;
    return std::string(baseUrl) + "/dist/launcher/kestrova-core.zip";
}

bool isTarGzUrl(std::string_view url) {
    return toLowerAscii(url).ends_with(".tar.gz");
}

Result<std::string> ensureLauncher(std::string_view dataDir, const UpdateResponse& info) {
    return ensureLauncherWith(dataDir, info, defaultLauncherOptions());
}

Result<std::string> ensureLauncherWith(std::string_view dataDir, const UpdateResponse& info,
                                       const LauncherOptions& options) {
    const LauncherPaths paths = launcherPaths(dataDir);
    if (checkFreshness(paths, info) == Freshness::Stale) {
        const ReleaseKeys& keys = options.keys ? *options.keys : buildReleaseKeys();
        // A keyed build acts only on a verified answer, which always names both hashes; the
        // empty record of a refused answer must not lead to the default address unchecked.
        if (keys.required && (!isSha256Hex(info.LauncherHash) || !isSha256Hex(info.AsarHash))) {
            if (fileExists(paths.exe) && fileExists(paths.asar)) return paths.exe;
            if (!options.answerError) {
                return std::unexpected(
                    makeError("не удалось получить подписанный выпуск, а установленного ядра нет"));
            }
            return std::unexpected(
                wrapError(*options.answerError,
                          "не удалось получить подписанный выпуск, а установленного ядра нет: %w"));
        }
        if (tryFastAsarUpdate(paths.exe, paths.asar, paths.versionMarker, paths.asarHashMarker,
                              info)) {
            return paths.exe;
        }
        killRunningLauncher();
        consoleWrite("» Загрузка игрового клиента Kestrova...\n");
        const std::string url = coreArchiveUrl(info, options.baseUrl);
        (void)makeDirectories(paths.coreDir);
        const bool tarGz = isTarGzUrl(url);
        const RemoveOnExit download{getCoreDownload(dataDir, tarGz)};
        const std::string expected(trimSpace(info.LauncherHash));

        VerifiedFetch fetch{.url = url, .destPath = download.path, .label = "Kestrova Core"};
        fetch.digest = expected;
        fetch.attempts = 3;
        fetch.announceRetries = true;
        fetch.downloadError = "ошибка загрузки ядра лаунчера: %w";
        fetch.digestError = "контрольная сумма лаунчера не совпадает: ожидалось %s, получено %s";
        if (expected.empty() && !tarGz) {
            // Without a digest, a zip must at least open: a cut-off download would not.
            fetch.check = [](const std::string& path) -> Status {
                if (auto zip = openZip(path); !zip)
                    return std::unexpected(
                        wrapError(zip.error(), "загруженный zip-архив поврежден: %w"));
                return {};
            };
        }
        if (auto got = fetchVerified(fetch); !got)
            return std::unexpected(
                wrapError(got.error(), "не удалось подготовить ядро лаунчера: %w"));

        consoleWrite("» Распаковка компонентов лаунчера...\n");
        killRunningLauncher();
        waitForRelease(paths.exe, options);
        if (tarGz) {
            if (auto done = extractTarGz(download.path, paths.coreDir); !done) {
                return std::unexpected(
                    wrapError(done.error(), "ошибка распаковки tar.gz ядра: %w"));
            }
        } else if (auto done = extractZip(download.path, paths.coreDir); !done) {
            return std::unexpected(wrapError(done.error(), "ошибка распаковки zip ядра: %w"));
        }
        // Markers change only after a successful extraction, so a failed one is retried next time.
        if (!info.LauncherVersion.empty()) writeMarker(paths.versionMarker, info.LauncherVersion);
        if (!info.LauncherHash.empty())
            writeMarker(paths.coreHashMarker, trimSpace(info.LauncherHash));
        if (!info.AsarHash.empty()) writeMarker(paths.asarHashMarker, trimSpace(info.AsarHash));
    }
    if (!fileExists(paths.exe)) {
        return std::unexpected(
            makeError(strfmt("исполняемый файл лаунчера не найден: %s", paths.exe.c_str())));
    }
    return paths.exe;
}

}  // namespace kestrova
