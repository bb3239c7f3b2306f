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
    // How long the verified new build may take to answer the version query before the swap.
    std::chrono::milliseconds answerDeadline{5000};
    const ReleaseKeys* keys = nullptr;  // the build's own when null
    const char* ownVersion = nullptr;   // the build's own version when null
    // Called after each step that changes the disk, with its name; tests end the process there.
    std::function<void(std::string_view)> writeStep;
};
SelfUpdateOptions defaultSelfUpdateOptions();

// True when the first line of `output` is the version line of `version`: the prefix, exactly
// that version, the build time in its brackets.
bool isVersionLineOf(std::string_view output, std::string_view version);

// The self-update up to the swap, for the executable at `exePath` (links resolved): reads the
// manifest (a build with release keys takes only a signed one whose version is newer than its
// own, so no signed manifest of the past can take it back), downloads and verifies the published
// build into "<exe>.new", runs it with the version query and requires the manifest's version
// line within `answerDeadline` (a build that cannot run never replaces one that can), waits
// until nothing else holds it, moves the executable to "<exe>.old_<ns>" and the new build into
// its place right after (the only moment the executable's name is missing), and refreshes the
// installed copy. Returns the previous build's set-aside name when the new build is in place.
// A failed download is silent; a build that does not answer, or a swap that another program
// prevents, is reported in one console line. Every failure leaves the running build.
std::optional<std::string> replaceRunningBuild(std::string_view exePath, std::string_view dataDir,
                                               SplashUI* splash, const SelfUpdateOptions& options);

// Starts the swapped-in build at `exePath` with `args` through `start`. When that fails, the
// previous build (`previous`, the set-aside running one) is put back in its place, the
// installed copy is rewritten from it, one console line says why, and false is returned: the
// run goes on with this build.
using StartProgramFn = std::function<Status(std::string_view, const std::vector<std::string>&)>;
bool startSwappedBuild(std::string_view exePath, const std::string& previous,
                       std::string_view dataDir, const std::vector<std::string>& args,
                       const StartProgramFn& start);

// Removes what earlier self-updates left beside the executable at `exePath`: files named
// "<its name>.old_<digits>". One that is still running stays (Windows refuses to delete it)
// for a later start. Nothing else in that directory is touched.
void removeSetAsideBuilds(std::string_view exePath);

// Copies the running executable to the data directory's "kestrova.exe", unless it runs from
// there (both paths name one file, however they are spelt).
void ensureBootstrapperInstalled(std::string_view dataDir);

// Removes set-aside builds beside the running executable, then, when a build of another size is
// published: downloads and verifies it, swaps it in, starts it with `args` (this process's
// arguments after the program name), closes the splash and ends the process. Returns, and the
// run goes on with this build, when no update is due or any step of it fails.
void ensureBootstrapperSelfUpdate(std::string_view dataDir, SplashUI* splash,
                                  const std::vector<std::string>& args);

}  // namespace kestrova
