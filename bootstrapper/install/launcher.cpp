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
#include "download/download.h"
#include "files/file_io.h"
#include "files/sha.h"
#include "install/extract.h"
#include "install/markers.h"
#include "install/zip_reader.h"
#include "process/cmd.h"
#include "workdir/workdir.h"

namespace kestrova {

namespace {

long long unixSeconds() {
    return unixNanos() / 1'000'000'000;
}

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

std::string cacheBustedUrl(std::string_view url, long long unixSeconds) {
    const char* joiner = url.find('?') != std::string_view::npos ? "&" : "?";
    return strfmt("%s%st=%lld", std::string(url).c_str(), joiner, unixSeconds);
}

Result<std::string> ensureLauncher(std::string_view dataDir, const UpdateResponse& info) {
    return ensureLauncherWith(dataDir, info, defaultLauncherOptions());
}

Result<std::string> ensureLauncherWith(std::string_view dataDir, const UpdateResponse& info,
                                       const LauncherOptions& options) {
    const LauncherPaths paths = launcherPaths(dataDir);
    if (checkFreshness(paths, info) == Freshness::Stale) {
        if (tryFastAsarUpdate(paths.exe, paths.asar, paths.versionMarker, paths.asarHashMarker,
                              info)) {
            return paths.exe;
        }
        killRunningLauncher();
        consoleWrite("» Загрузка игрового клиента Kestrova...\n");
        const std::string url = coreArchiveUrl(info, options.baseUrl);
        (void)makeDirectories(paths.coreDir);
        const bool tarGz = isTarGzUrl(url);
        const RemoveOnExit download{
            joinPath({dataDir, tarGz ? "core_download.tar.gz" : "core_download.zip"})};
        const std::string expected(trimSpace(info.LauncherHash));

        std::optional<Error> lastError;
        bool downloaded = false;
        for (int attempt = 1; attempt <= 3 && !downloaded; ++attempt) {
            std::string address = url;
            if (attempt > 1) {
                address = cacheBustedUrl(url, unixSeconds());
                consolePrintf("» Повторная попытка загрузки (%d/3)...\n", attempt);
            }
            // A partial download is kept for the next attempt or start; the digest decides.
            const DownloadOptions resume{.keepPartial = true, .expectedSha256 = expected};
            if (auto got =
                    downloadFileWithProgress(address, download.path, "Kestrova Core", resume);
                !got) {
                lastError = wrapError(got.error(), "ошибка загрузки ядра лаунчера: %w");
                (void)removeFile(download.path);
                continue;
            }
            if (!expected.empty()) {
                const auto sum = calculateSHA256(download.path);
                const std::string actual = sum ? *sum : std::string();
                if (!sum || !equalFoldAscii(actual, expected)) {
                    lastError = makeError(
                        strfmt("контрольная сумма лаунчера не совпадает: ожидалось %s, получено %s",
                               expected.c_str(), actual.c_str()));
                    (void)removeFile(download.path);
                    continue;
                }
            } else if (!tarGz) {
                // Without a digest, a zip must at least open: a cut-off download would not.
                if (auto zip = openZip(download.path); !zip) {
                    lastError = wrapError(zip.error(), "загруженный zip-архив поврежден: %w");
                    (void)removeFile(download.path);
                    continue;
                }
            }
            downloaded = true;
        }
        if (!downloaded)
            return std::unexpected(
                wrapError(*lastError, "не удалось подготовить ядро лаунчера: %w"));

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
