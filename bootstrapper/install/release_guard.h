#pragma once
// What a build with release keys remembers between runs about the releases it accepted: the
// highest release serial, kept beside the markers, so that an older signed answer that a
// server sends again cannot take the launcher core back.
#include <cstdint>
#include <string_view>

#include "update/update_check.h"

namespace kestrova {

struct ReleaseKeys;

// The serial recorded in the data directory, 0 when there is none or it cannot be read.
std::int64_t acceptedReleaseSerial(std::string_view dataDir);

// Passes `check` through unless the build has keys and its answer's serial is below the one
// recorded (or below `floor`, the build's own oldest acceptable release): then the answer
// counts as none, with the reason as the error. Records a higher serial as it accepts it.
UpdateCheckResult holdReleaseSerial(std::string_view dataDir, UpdateCheckResult check,
                                    const ReleaseKeys& keys, std::int64_t floor);

}  // namespace kestrova
