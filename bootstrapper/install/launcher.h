#pragma once
// Makes sure the launcher core in the data directory is installed and current.
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/update_check.h"

namespace kestrova {

// Returns the launcher executable's path.
Result<std::string> ensureLauncher(std::string_view dataDir, const UpdateResponse& info);

}  // namespace kestrova
