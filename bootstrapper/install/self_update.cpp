#include "install/self_update.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/path.h"
#include "base/platform.h"
#include "base/selfpath.h"
#include "base/text.h"
#include "download/file_io.h"
#include "download/file_replace.h"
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

bool samePathIgnoringCase(std::string_view a, std::string_view b) {
    return equalFoldAscii(cleanPath(a), cleanPath(b));
}

// Writes the installed copy from `source`; failures are ignored, as everywhere here.
void writeInstalledCopy(std::string_view source, std::string_view installed) {
    auto in = openFile(source, OpenMode::Read);
    if (!in) return;
    const ReadFn read = [&in](std::span<char> buf) { return in->read(buf); };
    (void)writeTargetFile(installed, read, 0755);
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
        }
    }
    return m;
}

void ensureBootstrapperInstalled(std::string_view dataDir) {
    const auto self = runningExecutablePath();
    if (!self) return;
    const std::string installed = joinPath({dataDir, kExeName});
    if (samePathIgnoringCase(*self, installed)) return;
    // Refreshed at every start from elsewhere: no size, date or content comparison.
    writeInstalledCopy(*self, installed);
}

void ensureBootstrapperSelfUpdate(std::string_view, SplashUI*, const std::vector<std::string>&) {
    // Not wired to the HTTP client yet: the running build stays, as on any failure.
}

}  // namespace kestrova
