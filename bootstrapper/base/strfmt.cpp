/*
 * Formats into a std::string by running vsnprintf twice, first to measure and then to write.
 */
#include "base/strfmt.h"

#include <cstdio>

namespace kestrova {

std::string vstrfmt(const char* format, va_list args) {
    va_list copy;
    // Each vsnprintf pass uses up its va_list, so measuring needs a copy.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

std::string strfmt(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vstrfmt(format, args);
    va_end(args);
    return out;
}

}  // namespace kestrova
