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

bool replaceRunningBuild(std::string_view exePath, std::string_view dataDir, SplashUI* splash,
                         const SelfUpdateOptions& options) {
    if (exePath.empty()) return false;
    SelfUpdateManifest manifest;
    {
        Deadline deadline(options.manifestDeadline);
        auto response = getOk(options.baseUrl + "/dist/launcher/latest.yml", deadline);
        if (!response) return false;
        const auto text = readBody(*response, kManifestReadLimit);
        if (!text) return false;
        manifest = parseSelfUpdateManifest(*text);
    }
    const auto runningSize = fileSize(exePath);
    if (!runningSize) return false;
    // The size alone decides: a build of the same size counts as the same build. A digest that
    // is not a SHA-512 counts as none: nothing could match it.
    if (manifest.size <= 0 || manifest.size == *runningSize || !isSha512Base64(manifest.sha512)) {
        return false;
    }
    // Checked only once an update is due, so an unchanged build prints nothing.
    const ReleaseKeys& keys = options.keys ? *options.keys : buildReleaseKeys();
    if (Status trusted = checkManifestSignature(manifest, keys); !trusted) {
        consoleWrite(
            "Примечание: обновление загрузчика пропущено (подпись latest.yml не принята: " +
            trusted.error().message + ")\n");
        return false;
    }
    if (keys.required) {
        // Every manifest ever signed verifies: only a newer version may replace this build, or
        // an old one (say, one that still trusts a retired key) could be sent back.
        const char* own = options.ownVersion ? options.ownVersion : Version;
        const auto order = compareVersions(manifest.version, own);
        if (!order || *order <= 0) {
            consoleWrite(
                strfmt("Примечание: обновление загрузчика пропущено (версия %s в "
                       "latest.yml не новее этой сборки %s)\n",
                       manifest.version.c_str(), own));
            return false;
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
    if (!fetchVerified(fetch)) return false;
    const auto at = [&](std::string_view name) {
        if (options.writeStep) options.writeStep(name);
    };
    at("new build");

    // A running executable cannot be overwritten but can be renamed.
    const std::string oldPath = setAsideName(exe, unixNanos());
    if (!renameFile(exe, oldPath)) {
        (void)removeFile(newPath);
        return false;
    }
    at("set aside");
    // Between the two renames no file has the executable's name: Windows refuses to replace a
    // running program's file, so this cannot be one rename. The second is written through.
    if (!replaceFileDurably(newPath, exe)) {
        (void)renameFile(oldPath, exe);
        return false;
    }
    at("swap");
    const std::string installed = getInstalledBootstrapper(dataDir);
    writeInstalledCopy(exe, installed, options.writeStep);
    at("installed copy");
    return true;
}

void ensureBootstrapperSelfUpdate(std::string_view dataDir, SplashUI* splash,
                                  const std::vector<std::string>& args) {
    const auto self = runningExecutablePath();
    if (!self) return;
    const auto resolved = resolveLinks(*self);
    const std::string exe = resolved ? *resolved : std::string();
    if (!replaceRunningBuild(exe, dataDir, splash, defaultSelfUpdateOptions())) return;
    Close(splash);
    (void)startDetached(exe, args);
    endProcess(0);
}

}  // namespace kestrova
