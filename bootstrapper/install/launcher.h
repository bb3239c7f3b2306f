#pragma once
// Makes sure the launcher core in the data directory is installed and current.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "download/fetch_verified.h"
#include "install/freshness.h"
#include "process/cmd.h"
#include "update/update_check.h"

namespace kestrova {

// Fixed values of the installation; tests give another server and shorter waits.
struct ReleaseKeys;
struct LauncherOptions {
    std::string baseUrl;  // for the default core archive address
    int releaseTries = 15;
    std::chrono::milliseconds releasePause{200};
    std::chrono::milliseconds killSettle = kLauncherSettle;  // after ending running launchers
    const ReleaseKeys* keys = nullptr;                       // the build's own when null
    const Error* answerError = nullptr;  // why the update check gave no answer, for the report
    // Called after each step of an install that changes the disk (tests stop there).
    std::function<void(std::string_view)> writeStep;
    // Given the downloaded archive once an install has committed it, to remove later; empty:
    // the install removes it before it returns.
    std::function<void(std::string)> removeLater;
};
LauncherOptions defaultLauncherOptions();

// The core archive's address: LauncherURL, or the default one on the distribution server.
std::string coreArchiveUrl(const UpdateResponse& info, std::string_view baseUrl);
// True for the tar.gz kind: the whole address, query included, ends in ".tar.gz" in any case.
bool isTarGzUrl(std::string_view url);

// Returns the launcher executable's path. A build with release keys downloads nothing unless
// `info` names well-formed hashes (only a verified answer does): without one it starts a
// complete installed core, and fails when there is none.
Result<std::string> ensureLauncher(std::string_view dataDir, const UpdateResponse& info);
Result<std::string> ensureLauncherWith(std::string_view dataDir, const UpdateResponse& info,
                                       const LauncherOptions& options);

// The fast path: replaces only app.asar when the installed version is the announced one.
// True when app.asar was replaced and its markers written; never reports an error.
bool tryFastAsarUpdate(std::string_view exePath, std::string_view asarPath,
                       std::string_view versionMarker, std::string_view asarHashMarker,
                       const UpdateResponse& info,
                       const std::function<void(std::string_view)>& writeStep = {});

}  // namespace kestrova
