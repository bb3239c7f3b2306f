#pragma once
// General file helpers shared by every subsystem.
#include <string_view>

#include "base/error.h"

namespace kestrova {

// True when the path exists (links followed) and is not a directory; false on any failure.
bool fileExists(std::string_view path);

// Creates the directory with every missing parent (0755 where the platform has modes); an
// existing directory is success.
Status makeDirectories(std::string_view path);

}  // namespace kestrova
