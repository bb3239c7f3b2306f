#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// Removes leading and trailing Unicode white space (blanks, tabs, CR, LF, NBSP, ...).
std::string_view trimSpace(std::string_view text);

// Equal without regard to ASCII letter case; other bytes compare exactly.
bool equalFoldAscii(std::string_view a, std::string_view b);

std::string toLowerAscii(std::string_view text);

// The value of a hexadecimal digit (either case), -1 for any other byte.
int hexDigitValue(char c);

// Orders two versions such as "4.7.1" or "4.8.0-beta.2": numbers between dots compare as
// numbers (a missing one counts as 0), and at equal numbers a version with a "-suffix" comes
// before the one without (two suffixes compare as texts). Negative, zero or positive as `a`
// is older, the same or newer; nothing when either is not such a version.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace kestrova
