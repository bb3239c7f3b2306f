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
#include "install/staged_install.h"
#include "archive/zip_reader.h"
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

// Commits and applies the release staged in the data directory: its files replace the core's,
// the files that only the previous release had are removed, and the markers and the list of
// installed files are written.
Status installStaged(std::string_view dataDir, const UpdateResponse& info,
                     const WriteStepFn& step) {
    // Everything unpacked, nothing committed: a crash here leaves "core" as it was.
    if (step) step("staged");
    std::vector<std::pair<std::string, std::string>> markers;
    if (!info.LauncherVersion.empty()) {
        markers.emplace_back(std::string(kCoreVersionFile), info.LauncherVersion);
    }
    if (!info.LauncherHash.empty()) {
        markers.emplace_back(std::string(kCoreHashFile), std::string(trimSpace(info.LauncherHash)));
    }
    if (!info.AsarHash.empty()) {
        markers.emplace_back(std::string(kAsarHashFile), std::string(trimSpace(info.AsarHash)));
    }
    auto install = planStagedInstall(dataDir, std::move(markers));
    if (!install) return std::unexpected(install.error());
    if (Status committed = commitStaging(dataDir, *install, step); !committed) {
        (void)removeTree(stagingDir(dataDir));
        return committed;
    }
    return applyStaging(dataDir, step);
}

// Downloads, verifies and installs the core the answer names. Every failure leaves "core" as
// it was, or committed for the next start to finish.
Status installCore(std::string_view dataDir, const LauncherPaths& paths, const UpdateResponse& info,
                   const ReleaseKeys& keys, const LauncherOptions& options) {
    killRunningLauncher();
    consoleWrite("» Загрузка игрового клиента Kestrova...\n");
    const std::string url = coreArchiveUrl(info, options.baseUrl);
    (void)makeDirectories(paths.coreDir);
    const bool tarGz = isTarGzUrl(url);
    const RemoveOnExit download{getCoreDownload(dataDir, tarGz)};
    const std::string expected(trimSpace(info.LauncherHash));

    VerifiedFetch fetch{.url = url, .destPath = download.path, .label = "Kestrova Core"};
    fetch.digest = expected;
    // The signed size: a server that sends more is cut off there, not read to its end.
    if (keys.required && info.LauncherSize > 0) fetch.size = info.LauncherSize;
    fetch.attempts = 3;
    fetch.announceRetries = true;
    // A partial download is kept for the next attempt or start; the digest decides.
    fetch.keepPartial = true;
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
        return std::unexpected(wrapError(got.error(), "не удалось подготовить ядро лаунчера: %w"));

    consoleWrite("» Распаковка компонентов лаунчера...\n");
    killRunningLauncher();
    waitForRelease(paths.exe, options);
    // Unpacked beside "core" first: "core" changes only once every file is on the disk.
    if (Status staged = beginStaging(dataDir); !staged) {
        return std::unexpected(wrapError(staged.error(), "ошибка подготовки установки: %w"));
    }
    const std::string stagedDir = stagedFilesDir(dataDir);
    if (tarGz) {
        if (auto done = extractTarGz(download.path, stagedDir); !done) {
            (void)removeTree(stagingDir(dataDir));
            return std::unexpected(wrapError(done.error(), "ошибка распаковки tar.gz ядра: %w"));
        }
    } else if (auto done = extractZip(download.path, stagedDir); !done) {
        (void)removeTree(stagingDir(dataDir));
        return std::unexpected(wrapError(done.error(), "ошибка распаковки zip ядра: %w"));
    }
    // Markers change only with the files, so a failed install is retried next time.
    if (Status installed = installStaged(dataDir, info, options.writeStep); !installed) {
        return std::unexpected(wrapError(installed.error(), "ошибка установки ядра: %w"));
    }
    return {};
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
    // A file of the installed release missing or of another size (a crash of an older build, a
    // disk fault, a cleaner) is never started: it is installed again, or reported offline.
    const bool damaged = inspectCore(dataDir) == CoreCondition::Damaged;
    if (damaged || checkFreshness(paths, info) == Freshness::Stale) {
        const ReleaseKeys& keys = options.keys ? *options.keys : buildReleaseKeys();
        const bool verified = isSha256Hex(info.LauncherHash) && isSha256Hex(info.AsarHash);
        if (damaged && (info == UpdateResponse{} || (keys.required && !verified))) {
            return std::unexpected(makeError(
                "ядро лаунчера повреждено; подключитесь к интернету, чтобы восстановить его"));
        }
        // A keyed build acts only on a verified answer, which always names both hashes; the
        // empty record of a refused answer must not lead to the default address unchecked.
        if (keys.required && !verified) {
            if (fileExists(paths.exe) && fileExists(paths.asar)) return paths.exe;
            if (!options.answerError) {
                return std::unexpected(
                    makeError("не удалось получить подписанный выпуск, а установленного ядра нет"));
            }
            return std::unexpected(
                wrapError(*options.answerError,
                          "не удалось получить подписанный выпуск, а установленного ядра нет: %w"));
        }
        // Only app.asar would be replaced: a damaged core takes the full installation.
        if (!damaged && tryFastAsarUpdate(paths.exe, paths.asar, paths.versionMarker,
                                          paths.asarHashMarker, info, options.writeStep)) {
            return paths.exe;
        }
        const bool installed = !damaged && fileExists(paths.exe) && fileExists(paths.asar);
        if (Status updated = installCore(dataDir, paths, info, keys, options); !updated) {
            // A whole installed core is started as when offline: a server that sends a broken
            // archive can withhold an update, not lock the player out. A failed install left
            // "core" as it was unless it was committed, and then the next start finishes it.
            if (!installed || isDirectory(stagingDir(dataDir)) || !fileExists(paths.exe) ||
                !fileExists(paths.asar) || inspectCore(dataDir) == CoreCondition::Damaged) {
                return std::unexpected(updated.error());
            }
            consoleWrite("Примечание: обновление не установлено, запускается установленное ядро (" +
                         updated.error().message + ")\n");
            return paths.exe;
        }
    }
    if (!fileExists(paths.exe)) {
        return std::unexpected(
            makeError(strfmt("исполняемый файл лаунчера не найден: %s", paths.exe.c_str())));
    }
    return paths.exe;
}

}  // namespace kestrova
