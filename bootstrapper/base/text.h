#pragma once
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

}  // namespace kestrova
