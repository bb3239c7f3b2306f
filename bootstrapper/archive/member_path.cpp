#include "archive/member_path.h"

#include <array>
#include <cctype>
#include <string>

namespace kestrova {

bool targetIsContained(std::string_view cleanDest, std::string_view target, PathStyle style) {
    return target.size() > cleanDest.size() + 1 && target.starts_with(cleanDest) &&
           target[cleanDest.size()] == pathSeparator(style);
}

namespace {

bool isReservedDeviceName(std::string_view element) {
    // Windows reads "nul.txt", "NUL " and "nul. .txt" as the device too: only the part before
    // the first dot counts, trailing blanks and dots dropped.
    std::string_view base = element.substr(0, std::min(element.find('.'), element.size()));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string upper(base);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                               "NUL", "CONIN$", "CONOUT$"};
    for (std::string_view r : kPlain) {
        if (upper == r) return true;
    }
    if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
    const std::string_view digit = std::string_view(upper).substr(3);
    // The superscript digits one to three count as well (UTF-8 of U+00B9, U+00B2, U+00B3).
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
           digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// Windows drops trailing dots and blanks from every element, so "resources." would write to
// "resources": such a name is not what it seems.
bool endsInDotOrBlank(std::string_view element) {
    if (element == "." || element == ".." || element.empty()) return false;
    return element.back() == '.' || element.back() == ' ';
}

// True when `test` holds for an element of the name; both '/' and '\\' separate elements.
template <typename Test>
bool anyElement(std::string_view name, Test test) {
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = name.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = name.size();
        if (test(name.substr(i, j - i))) return true;
        i = j + 1;
    }
    return false;
}

}  // namespace

bool namesReservedDevice(std::string_view name) {
    return anyElement(name, isReservedDeviceName);
}

bool isUnsafeMemberName(std::string_view name) {
    if (name.find(':') != std::string_view::npos) return true;
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return true;
    const std::string cleaned = cleanPath(name, PathStyle::Windows);
    if (cleaned == ".." || cleaned.starts_with("..\\")) return true;
    return anyElement(name, [](std::string_view element) {
        return isReservedDeviceName(element) || endsInDotOrBlank(element);
    });
}

}  // namespace kestrova
