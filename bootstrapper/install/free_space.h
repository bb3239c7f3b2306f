#pragma once
// Free space on the volume that holds a directory.
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kestrova {

// Bytes this process may still write on the volume of `dir` (quotas counted on Windows,
// the root reserve left out on posix).
Result<std::int64_t> freeDiskSpace(std::string_view dir);

}  // namespace kestrova
