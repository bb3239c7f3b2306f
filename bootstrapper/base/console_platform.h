#pragma once
#include <string_view>

namespace kestrova {
// Writes the whole text to standard output; called under the console lock.
void writeStdout(std::string_view utf8);
}  // namespace kestrova
