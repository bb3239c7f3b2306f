/*
 * Hands both name conversions to the portable functions, adding nothing of its own.
 */
#include "archive/member_names.h"

namespace kestrova {

std::string oemNameToUtf8(std::string_view raw) {
    return cp437ToUtf8(raw);
}

std::string windowsNameKey(std::string_view utf8) {
    return simpleUpperCase(utf8);
}

}  // namespace kestrova
