#pragma once
// Console lines go to standard output only: UTF-8 to a file or pipe, UTF-16 to a console.
// Writes are serialised, so lines from several threads never interleave. Failures are ignored.
#include <string_view>

namespace kestrova {

void consoleWrite(std::string_view utf8);
void consolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kestrova
