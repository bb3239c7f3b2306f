#pragma once
// Values fixed by the build.
namespace kestrova {
extern const char* const Version;       // "4.7.1" unless the build says otherwise
extern const char* const BuildTime;     // UTC, ISO 8601 with "Z"
extern const char* const kBaseUrl;      // distribution server, no trailing slash
extern const char* const kReleaseKeys;  // publisher keys, Base64, comma-separated; "" for none
extern const long long kReleaseFloor;   // the oldest release serial a keyed build accepts
}  // namespace kestrova
