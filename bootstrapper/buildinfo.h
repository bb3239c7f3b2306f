#pragma once
// Values fixed by the build.
#include <string_view>

namespace kestrova {
// The version line is this, the version, " (built ", the build time, ")" and a line end. The
// version query prints it; the self-update reads it back from a new build before it swaps it in.
inline constexpr std::string_view kVersionLinePrefix = "Kestrova Bootstrapper v";
inline constexpr std::string_view kVersionLineBuilt = " (built ";
extern const char* const Version;       // "4.7.1" unless the build says otherwise
extern const char* const BuildTime;     // UTC, ISO 8601 with "Z"
extern const char* const kBaseUrl;      // distribution server, no trailing slash
extern const char* const kReleaseKeys;  // publisher keys, Base64, comma-separated; "" for none
extern const long long kReleaseFloor;   // the oldest release serial a keyed build accepts
}  // namespace kestrova
