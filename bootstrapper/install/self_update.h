#pragma once
// The bootstrapper's copy of itself in the data directory, and its self-update. Neither
// reports an error: a failure leaves the running build as it is.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrova {

struct SplashUI;

// What the self-update reads from "latest.yml": the published build's size (0 when not found)
// and its SHA-512 in Base64 (empty when not found).
struct SelfUpdateManifest {
    std::int64_t size = 0;
    std::string sha512;
    // Read only for the publisher's signature (first non-empty value of each line kind).
    std::string version;
    std::string path;
    std::string signature;
};

inline constexpr size_t kManifestReadLimit = 16384;

// Reads the first 16 KiB of the text line by line; nesting, quoting and comments are not
// interpreted, so "size:" inside a list of files counts too.
SelfUpdateManifest parseSelfUpdateManifest(std::string_view text);

struct ReleaseKeys;
// The manifest's canonical signed text: the format line, then version, path, sha512 and size
// (decimal) as read. Nothing when a value holds a line end.
std::optional<std::string> manifestSignedText(const SelfUpdateManifest& manifest);
// Succeeds when no key is required or the manifest's signature verifies.
Status checkManifestSignature(const SelfUpdateManifest& manifest, const ReleaseKeys& keys);

// Where and how long the self-update asks; tests give another server and shorter limits.
struct SelfUpdateOptions {
    std::string baseUrl;  // the distribution server, no trailing slash
    std::chrono::milliseconds manifestDeadline{3000};
    std::chrono::milliseconds buildDeadline{120000};
    const ReleaseKeys* keys = nullptr;  // the build's own when null
    const char* ownVersion = nullptr;   // the build's own version when null
    // Called after each step that changes the disk, with its name; tests end the process there.
    std::function<void(std::string_view)> writeStep;
};
SelfUpdateOptions defaultSelfUpdateOptions();

// The self-update up to the swap, for the executable at `exePath` (links resolved): reads the
// manifest (a build with release keys takes only a signed one whose version is newer than its
// own, so no signed manifest of the past can take it back), downloads and verifies the published
// build into "<exe>.new", moves the executable to "<exe>.old_<ns>" and the new build into its
// place, and refreshes the installed copy. True when the new build is in place; every failure is
// silent and leaves the running build.
bool replaceRunningBuild(std::string_view exePath, std::string_view dataDir, SplashUI* splash,
                         const SelfUpdateOptions& options);

// Copies the running executable to the data directory's "kestrova.exe", unless it runs from
// there (both paths name one file, however they are spelt).
void ensureBootstrapperInstalled(std::string_view dataDir);

// When a build of another size is published: downloads and verifies it, swaps it in, closes the
// splash, starts it with `args` (this process's arguments after the program name) and ends the
// process.
void ensureBootstrapperSelfUpdate(std::string_view dataDir, SplashUI* splash,
                                  const std::vector<std::string>& args);

}  // namespace kestrova
