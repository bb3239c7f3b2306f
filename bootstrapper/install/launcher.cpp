#include "install/launcher.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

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
#include "install/delta_update.h"
#include "install/extract.h"
#include "install/markers.h"
#include "install/staged_install.h"
#include "install/streaming_install.h"
#include "archive/zip_reader.h"
#include "process/cmd.h"
#include "splash/splash.h"
#include "update/release_signature.h"
#include "workdir/workdir.h"

namespace kestrova {

namespace {

void toSplash(int percent, std::string_view status) {
    UpdateProgress(globalSplash(), percent, status);
}

// Waits until no process holds the executable, so that extraction can replace it. Only a
// process that holds it is waited for: an executable marked read-only refuses the open for
// good, and its replacement takes the mark off first.
void waitForRelease(const std::string& exe, const LauncherOptions& options) {
    if (!fileExists(exe)) return;
    for (int i = 0; i < options.releaseTries; ++i) {
        // Opened for writing without creating or truncating it.
        auto f = openFile(exe, OpenMode::WriteExisting);
        if (f || !isInUseError(f.error())) return;
        std::this_thread::sleep_for(options.releasePause);
    }
}

// Ends running launchers on a thread of its own, so that its settling pause passes while the
// download's digest and the last members are finished. Nothing of the core is touched before
// `finish` has returned.
class LauncherEnding {
  public:
    explicit LauncherEnding(std::chrono::milliseconds settle) : settle_(settle) {}
    LauncherEnding(const LauncherEnding&) = delete;
    LauncherEnding& operator=(const LauncherEnding&) = delete;
    ~LauncherEnding() { join(); }

    // Starts an ending; one still under way is waited for first.
    void start() {
        join();
        started_ = true;
        try {
            thread_ = std::thread([settle = settle_] { killRunningLauncher(settle); });
        } catch (const std::system_error&) {
            killRunningLauncher(settle_);  // no thread to be had: here, then
        }
    }

    // Returns once the latest ending and its pause are over; ends them here when none was
    // started.
    void finish() {
        if (!started_) start();
        join();
    }

  private:
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    std::chrono::milliseconds settle_;
    std::thread thread_;
    bool started_ = false;
};

// Commits and applies the release staged in the data directory: its files replace the core's,
// the files that only the previous release had are removed, and the markers and the list of
// installed files are written.
Status installStaged(std::string_view dataDir, const UpdateResponse& info, const WriteStepFn& step,
                     const StagedDigests* digests, const CoreFileList* release = nullptr) {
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
    auto install = planStagedInstall(dataDir, std::move(markers), digests, release);
    if (!install) return std::unexpected(install.error());
    if (Status committed = commitStaging(dataDir, *install, step); !committed) {
        (void)removeTree(stagingDir(dataDir));
        return committed;
    }
    return applyStaging(dataDir, step);
}

// The archive at `archive`, whole on the disk, unpacked into an empty staging directory.
Status unpackDownloaded(std::string_view dataDir, const std::string& archive, bool tarGz,
                        StagedDigests& digests) {
    if (Status staged = beginStaging(dataDir); !staged) {
        return std::unexpected(wrapError(staged.error(), "ошибка подготовки установки: %w"));
    }
    const std::string stagedDir = stagedFilesDir(dataDir);
    digests.clear();
    ExtractOptions options{
        .digest = [&digests](const std::string& target, const std::string& sha256) {
            digests.add(target, sha256);
        }};
    if (globalSplash()) options.progress = toSplash;
    Status done;
    if (auto source = openFileByteSource(archive); !source) {
        done = std::unexpected(source.error());
    } else if (tarGz) {
        done = extractTarGzSource(*source, stagedDir, options);
    } else {
        done = extractZipSource(std::move(*source), stagedDir, options);
    }
    if (!done) {
        (void)removeTree(stagingDir(dataDir));
        return std::unexpected(wrapError(done.error(), tarGz ? "ошибка распаковки tar.gz ядра: %w"
                                                             : "ошибка распаковки zip ядра: %w"));
    }
    return {};
}

// The update by the members that changed, when the answer offers it; false when it could not
// be staged (the console says why), and then the whole archive is downloaded.
std::optional<Status> installChangedMembers(std::string_view dataDir, const LauncherPaths& paths,
                                            const UpdateResponse& info, const ReleaseKeys& keys,
                                            const LauncherOptions& options,
                                            const WriteStepFn& step) {
    StagedDigests digests(stagedFilesDir(dataDir));
    DeltaOptions delta{.archiveUrl = coreArchiveUrl(info, options.baseUrl),
                       .signedSize = keys.required ? info.LauncherSize : 0};
    if (globalSplash()) delta.progress = toSplash;
    LauncherEnding ending(options.killSettle);
    delta.fetched = [&] {
        step("downloaded");
        consoleWrite("» Распаковка компонентов лаунчера...\n");
        ending.start();
    };
    const auto staged = stageChangedMembers(dataDir, info, digests, delta);
    if (!staged) {
        (void)removeTree(stagingDir(dataDir));
        consoleWrite(
            "Примечание: обновление только изменённых файлов не удалось, загружается весь "
            "архив (" +
            staged.error().message + ")\n");
        return std::nullopt;
    }
    ending.finish();
    waitForRelease(paths.exe, options);
    if (Status installed = installStaged(dataDir, info, step, &digests, &staged->release);
        !installed) {
        return std::unexpected(wrapError(installed.error(), "ошибка установки ядра: %w"));
    }
    return Status{};
}

// Downloads, verifies and installs the core the answer names. The archive is unpacked into
// the staging directory while it downloads; nothing is committed before the whole file has
// arrived and matched its digest. Every failure leaves "core" as it was, or committed for the
// next start to finish.
Status installCore(std::string_view dataDir, const LauncherPaths& paths, const UpdateResponse& info,
                   const ReleaseKeys& keys, const LauncherOptions& options, bool installed) {
    // The processes are ended and waited for now; the settling pause, which only the core's
    // files need, is the second ending's, which comes before anything of the core is touched.
    killRunningLauncher(std::chrono::milliseconds(0));
    consoleWrite("» Загрузка игрового клиента Kestrova...\n");
    const std::string url = coreArchiveUrl(info, options.baseUrl);
    (void)makeDirectories(paths.coreDir);
    const bool tarGz = isTarGzUrl(url);

    // The steps of the unpacking thread and of this one reach the caller one at a time.
    std::mutex stepMu;
    const WriteStepFn step = [&](std::string_view name) {
        if (!options.writeStep) return;
        std::lock_guard lock(stepMu);
        options.writeStep(name);
    };
    // An installed core takes only what changed, when the release says what that is.
    if (installed && deltaOffered(info, tarGz)) {
        if (auto done = installChangedMembers(dataDir, paths, info, keys, options, step)) {
            return *done;
        }
    }

    RemoveOnExit download{getCoreDownload(dataDir, tarGz)};
    const std::string expected(trimSpace(info.LauncherHash));
    StagedDigests digests(stagedFilesDir(dataDir));
    StreamingUnpack stream({.dataDir = std::string(dataDir),
                            .tarGz = tarGz,
                            .hash = !expected.empty(),
                            .progress = globalSplash() ? ExtractProgressFn(toSplash) : nullptr,
                            .step = step,
                            .digests = &digests});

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
    fetch.arrivals = &stream.arrivals;
    fetch.tailFirst = kStreamingTail;
    fetch.rejected = [&stream] { stream.abandon(); };
    // Launchers started while the download ran are ended while the digest is finished.
    LauncherEnding ending(options.killSettle);
    fetch.downloaded = [&ending] { ending.start(); };
    if (!expected.empty()) {
        fetch.knownDigest = [&stream] { return stream.digestOf(stream.arrivals.current().id); };
    }
    if (expected.empty() && !tarGz) {
        // Without a digest, a zip must at least open: a cut-off download would not.
        fetch.check = [](const std::string& path) -> Status {
            if (auto zip = openZip(path); !zip)
                return std::unexpected(
                    wrapError(zip.error(), "загруженный zip-архив поврежден: %w"));
            return {};
        };
    }
    if (auto got = fetchVerified(fetch); !got) {
        (void)stream.finish();
        (void)removeTree(stagingDir(dataDir));
        return std::unexpected(wrapError(got.error(), "не удалось подготовить ядро лаунчера: %w"));
    }
    const std::uint64_t verified = stream.arrivals.current().id;
    step("downloaded");

    consoleWrite("» Распаковка компонентов лаунчера...\n");
    stream.downloadDone();
    ending.finish();
    waitForRelease(paths.exe, options);
    const StreamingOutcome unpacked = stream.finish();
    if (unpacked.generation == verified && unpacked.finished) {
        if (!unpacked.status) {
            (void)removeTree(stagingDir(dataDir));
            return std::unexpected(
                wrapError(unpacked.status.error(), tarGz ? "ошибка распаковки tar.gz ядра: %w"
                                                         : "ошибка распаковки zip ядра: %w"));
        }
    } else if (Status done = unpackDownloaded(dataDir, download.path, tarGz, digests); !done) {
        // What was verified had not been unpacked on the way (the unpacking gave up on an
        // earlier start of the file): it is unpacked from the disk now.
        return done;
    }
    // Markers change only with the files, so a failed install is retried next time.
    if (Status installed = installStaged(dataDir, info, step, &digests); !installed) {
        return std::unexpected(wrapError(installed.error(), "ошибка установки ядра: %w"));
    }
    if (options.removeLater) options.removeLater(std::exchange(download.path, {}));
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
        if (Status updated = installCore(dataDir, paths, info, keys, options, installed);
            !updated) {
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
