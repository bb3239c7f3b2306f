#include "install/self_update.h"

#include <charconv>
#include <functional>
#include <optional>

#include "base/console.h"
#include "base/files.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/selfpath.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "buildinfo.h"
#include "download/fetch_verified.h"
#include "files/copy_buffer.h"
#include "files/file_io.h"
#include "files/file_replace.h"
#include "files/sha.h"
#include "process/cmd.h"
#include "splash/splash.h"
#include "net/http_client.h"
#include "update/release_signature.h"
#include "workdir/workdir.h"

namespace kestrova {

namespace {

// A decimal integer with an optional sign at the start of the value; what follows is ignored.
// 0 when the value does not begin with a number or the number does not fit.
std::int64_t leadingInteger(std::string_view value) {
    bool negative = false;
    if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
        negative = value[0] == '-';
        value.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), magnitude);
    if (ec != std::errc() || end == value.data()) return 0;
    if (negative) {
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return 0;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return static_cast<std::int64_t>(magnitude);
}

// Writes the installed copy from `source` beside it and renames it into place, so that a crash
// leaves the old copy or the new one, never a part of an executable. When both name one file
// (the data directory reached through a link, another letter case, an 8.3 name) it refuses.
// Failures are ignored, as everywhere here.
void writeInstalledCopy(std::string_view source, std::string_view installed,
                        const std::function<void(std::string_view)>& step = {}) {
    (void)replaceFileWithCopy(installed, source, 0755, [&] {
        if (step) step("installed copy written");
    });
}

}  // namespace

SelfUpdateManifest parseSelfUpdateManifest(std::string_view text) {
    SelfUpdateManifest m;
    text = text.substr(0, kManifestReadLimit);
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        const std::string_view line = trimSpace(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view value = trimSpace(line.substr(colon + 1));
        if (line.starts_with("size:") && m.size == 0) {
            m.size = leadingInteger(value);
        } else if (line.starts_with("sha512:") && m.sha512.empty()) {
            m.sha512 = std::string(value);
        } else if (line.starts_with("version:") && m.version.empty()) {
            m.version = std::string(value);
        } else if (line.starts_with("path:") && m.path.empty()) {
            m.path = std::string(value);
        } else if (line.starts_with("signature:") && m.signature.empty()) {
            m.signature = std::string(value);
        }
    }
    return m;
}

std::optional<std::string> manifestSignedText(const SelfUpdateManifest& m) {
    const std::string values[] = {m.version, m.path, m.sha512, std::to_string(m.size)};
    return canonicalSignedText(kManifestSignatureFormat, values);
}

Status checkManifestSignature(const SelfUpdateManifest& manifest, const ReleaseKeys& keys) {
    if (!keys.required) return {};
    const auto text = manifestSignedText(manifest);
    if (!text) return std::unexpected(makeError("значение содержит перевод строки"));
    return verifyReleaseSignature(*text, manifest.signature, keys);
}

void ensureBootstrapperInstalled(std::string_view dataDir) {
    const auto self = runningExecutablePath();
    if (!self) return;
    const std::string installed = getInstalledBootstrapper(dataDir);
    // Refreshed at every start from elsewhere: no size, date or content comparison.
    writeInstalledCopy(*self, installed);
}

SelfUpdateOptions defaultSelfUpdateOptions() {
    return SelfUpdateOptions{kBaseUrl};
}

namespace {

// GET without header fields of our own; the response only when its status is 200.
std::optional<HttpResponse> getOk(const std::string& url, Deadline& deadline) {
    auto response = httpSend(HttpRequest{"GET", url, {}}, deadline);
    if (!response || response->statusCode != 200) return std::nullopt;
    return std::move(*response);
}

}  // namespace

bool isVersionLineOf(std::string_view output, std::string_view version) {
    std::string_view line = output.substr(0, output.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string head =
        std::string(kVersionLinePrefix) + std::string(version) + std::string(kVersionLineBuilt);
    return !version.empty() && line.size() > head.size() && line.starts_with(head) &&
           line.ends_with(')');
}

namespace {

// What the version query may print: one line, with room to spare.
constexpr size_t kVersionAnswerLimit = 4096;

// The new build's first line for a console note: printable ASCII kept, at most 80 bytes.
std::string shownAnswer(std::string_view output) {
    std::string shown;
    for (char c : output.substr(0, output.find('\n'))) {
        if (shown.size() == 80) break;
        shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return shown;
}

// Runs the new build with the version query: it must end within the deadline and print the
// version line of `version`.
Status checkNewBuildAnswers(const std::string& newPath, const std::string& version,
                            std::chrono::milliseconds deadline) {
    const auto output = runForOutput(newPath, {"--version"}, deadline, kVersionAnswerLimit);
    if (!output)
        return std::unexpected(wrapError(output.error(), "новая сборка не запускается: %w"));
    if (version.empty()) return std::unexpected(makeError("latest.yml не называет версию"));
    if (!isVersionLineOf(*output, version)) {
        return std::unexpected(makeError(strfmt("новая сборка ответила «%s» вместо версии %s",
                                                shownAnswer(*output).c_str(), version.c_str())));
    }
    return {};
}

void skippedNote(const std::string& why) {
    consoleWrite("Примечание: обновление загрузчика пропущено (" + why + ")\n");
}

// The same for a failed rename, unless the file layer has already said that another program
// held the file (one line per rename given up).
void renameSkippedNote(const std::string& what, const Error& error) {
    if (!isLockedFileError(error)) skippedNote(what + error.message);
}

}  // namespace

std::optional<std::string> replaceRunningBuild(std::string_view exePath, std::string_view dataDir,
                                               SplashUI* splash, const SelfUpdateOptions& options) {
    if (exePath.empty()) return std::nullopt;
    SelfUpdateManifest manifest;
    {
        Deadline deadline(options.manifestDeadline);
        auto response = getOk(options.baseUrl + "/dist/launcher/latest.yml", deadline);
        if (!response) return std::nullopt;
        const auto text = readBody(*response, kManifestReadLimit);
        if (!text) return std::nullopt;
        manifest = parseSelfUpdateManifest(*text);
    }
    const auto runningSize = fileSize(exePath);
    if (!runningSize) return std::nullopt;
    // The size alone decides: a build of the same size counts as the same build. A digest that
    // is not a SHA-512 counts as none: nothing could match it.
    if (manifest.size <= 0 || manifest.size == *runningSize || !isSha512Base64(manifest.sha512)) {
        return std::nullopt;
    }
    // Checked only once an update is due, so an unchanged build prints nothing.
    const ReleaseKeys& keys = options.keys ? *options.keys : buildReleaseKeys();
    if (Status trusted = checkManifestSignature(manifest, keys); !trusted) {
        skippedNote("подпись latest.yml не принята: " + trusted.error().message);
        return std::nullopt;
    }
    if (keys.required) {
        // Every manifest ever signed verifies: only a newer version may replace this build, or
        // an old one (say, one that still trusts a retired key) could be sent back.
        const char* own = options.ownVersion ? options.ownVersion : Version;
        const auto order = compareVersions(manifest.version, own);
        if (!order || *order <= 0) {
            skippedNote(strfmt("версия %s в latest.yml не новее этой сборки %s",
                               manifest.version.c_str(), own));
            return std::nullopt;
        }
    }

    UpdateProgress(splash, 15, "✦ Обновление загрузчика Kestrova... ✦");
    const std::string exe(exePath);
    const std::string newPath = newBuildPathFor(exe);
    VerifiedFetch fetch{.url = options.baseUrl + "/dist/launcher/kestrova.exe",
                        .destPath = newPath};
    fetch.size = manifest.size;
    fetch.algorithm = DigestAlgorithm::Sha512Base64;
    fetch.digest = manifest.sha512;
    fetch.transport = FetchTransport::PlainGet;
    fetch.plainDeadline = options.buildDeadline;
    if (!fetchVerified(fetch)) return std::nullopt;
    const auto at = [&](std::string_view name) {
        if (options.writeStep) options.writeStep(name);
    };
    at("new build");

    // A file whose digest matches can still be no program for this system, or one that an
    // antivirus or a policy refuses to start: swapped in, it would fail every later start.
    if (Status answered = checkNewBuildAnswers(newPath, manifest.version, options.answerDeadline);
        !answered) {
        (void)removeFile(newPath);
        skippedNote(answered.error().message);
        return std::nullopt;
    }
    // Waited for first (a scanner reads a fresh executable whole), and then held, so that
    // nothing can take it between the two renames below.
    auto held = holdForRename(newPath);
    if (!held) {
        (void)removeFile(newPath);
        skippedNote("новую сборку держит другая программа: " + held.error().message);
        return std::nullopt;
    }

    // A running executable cannot be overwritten but can be renamed. Between this rename and
    // the next no file has the executable's name: Windows refuses to replace a running
    // program's file, so this cannot be one rename. The two are back to back.
    const std::string oldPath = setAsideName(exe, unixNanos());
    if (Status aside = renameFile(exe, oldPath); !aside) {
        *held = RenameHold();
        (void)removeFile(newPath);
        renameSkippedNote("работающую сборку не удалось переименовать: ", aside.error());
        return std::nullopt;
    }
    at("set aside");
    if (Status swapped = renameHeld(*held, exe); !swapped) {
        (void)renameFile(oldPath, exe);
        skippedNote("новую сборку не удалось поставить на место: " + swapped.error().message);
        return std::nullopt;
    }
    at("swap");
    const std::string installed = getInstalledBootstrapper(dataDir);
    writeInstalledCopy(exe, installed, options.writeStep);
    at("installed copy");
    return oldPath;
}

bool startSwappedBuild(std::string_view exePath, const std::string& previous,
                       std::string_view dataDir, const std::vector<std::string>& args,
                       const StartProgramFn& start) {
    const Status started = start(exePath, args);
    if (started) return true;
    // The new build answered its version query and still cannot be started (a policy, an
    // antivirus): the previous one, this very process, goes back under the executable's name.
    const std::string exe(exePath);
    const auto aside = moveOverTarget(previous, exe);
    if (aside && !aside->empty()) (void)removeFile(*aside);
    writeInstalledCopy(exe, getInstalledBootstrapper(dataDir));
    consoleWrite("Примечание: новая сборка загрузчика не запустилась (" + started.error().message +
                 (aside ? "); прежняя сборка возвращена\n"
                        : "); прежнюю сборку вернуть не удалось: " + aside.error().message + "\n"));
    return false;
}

void removeSetAsideBuilds(std::string_view exePath) {
    const std::string dir = pathDir(exePath);
    const std::string prefix = pathBase(exePath) + std::string(kSetAsideMark);
    const auto entries = listDirectory(dir);
    if (!entries) return;
    for (const DirEntry& e : *entries) {
        if (e.kind != EntryKind::File || !e.name.starts_with(prefix)) continue;
        const std::string_view stamp = std::string_view(e.name).substr(prefix.size());
        if (stamp.empty() || stamp.find_first_not_of("0123456789") != std::string_view::npos) {
            continue;
        }
        (void)removeFile(joinPath({dir, e.name}));
    }
}

void ensureBootstrapperSelfUpdate(std::string_view dataDir, SplashUI* splash,
                                  const std::vector<std::string>& args) {
    const auto self = runningExecutablePath();
    if (!self) return;
    const auto resolved = resolveLinks(*self);
    const std::string exe = resolved ? *resolved : std::string();
    if (exe.empty()) return;
    // Beside an executable outside the data directory nothing else would ever remove them.
    removeSetAsideBuilds(exe);
    const auto previous = replaceRunningBuild(exe, dataDir, splash, defaultSelfUpdateOptions());
    if (!previous) return;
    if (!startSwappedBuild(exe, *previous, dataDir, args, startDetached)) return;
    Close(splash);
    endProcess(0);
}

}  // namespace kestrova
