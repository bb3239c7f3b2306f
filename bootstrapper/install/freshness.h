#pragma once
// Whether the installed launcher core is current, decided from the installed files, the
// marker files and the update check's answer.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "update/update_check.h"

namespace kestrova {

struct LauncherPaths {
    std::string exe;             // core\kestrova.exe
    std::string asar;            // core\resources\app.asar
    std::string versionMarker;   // core_version.txt
    std::string coreHashMarker;  // core_hash.txt
    std::string asarHashMarker;  // asar_hash.txt
    std::string coreDir;         // core
};

LauncherPaths launcherPaths(std::string_view dataDir);

// A marker holds a version or a digest; a file beyond this is none of ours.
inline constexpr std::size_t kMarkerReadLimit = 1u << 20;
// A marker file's whole content; nullopt when it cannot be read for any reason.
std::optional<std::string> readMarker(std::string_view path);

enum class Freshness { Current, Stale };

// Markers are read only when their step is reached.
Freshness checkFreshness(const LauncherPaths& paths, const UpdateResponse& info);

}  // namespace kestrova
