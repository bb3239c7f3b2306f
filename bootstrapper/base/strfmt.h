#pragma once
#include <cstdarg>
#include <string>

namespace kestrova {

// printf into a std::string; "%%", "%d", "%s", "%.1f" and the rest as in C.
std::string strfmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vstrfmt(const char* format, va_list args);

}  // namespace kestrova
