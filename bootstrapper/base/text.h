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
// numbers (a missing one counts as 0), and at equal numbers a version with a "-pre-release"
// comes before the one without. Pre-releases compare as semantic versioning orders them:
// identifier by identifier between dots, numbers as numbers and before texts, texts byte for
// byte, and a shorter list first when the longer one begins with it (beta < beta.2 < beta.10
// < beta.x). Negative, zero or positive as `a` is older, the same or newer; nothing when
// either is not such a version (an empty identifier, a character outside [0-9A-Za-z-], a
// number beyond 64 bits).
std::optional<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace kestrova
