#pragma once
// Where the running program's executable is.
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrova {

// The full path of the current process's executable file, as the system gives it.
Result<std::string> runningExecutablePath();

// The path with symbolic links and junctions resolved.
Result<std::string> resolveLinks(std::string_view path);

}  // namespace kestrova
