#pragma once
// Console lines go to standard output only: UTF-8 to a file or pipe, UTF-16 to a console.
// Writes are serialised, so lines from several threads never interleave. Failures are ignored.
#include <string_view>

namespace kestrova {

void consoleWrite(std::string_view utf8);

// A second reader of every console text (the run log), called after the text went to standard
// output, outside the console lock, with the text as written. Null stops it.
using ConsoleTee = void (*)(std::string_view utf8);
void setConsoleTee(ConsoleTee tee);
void consolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kestrova
