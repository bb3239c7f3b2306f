/*
 * Two checks on text: one refuses a member name by its form, the other tells whether a finished
 * path lies strictly below a destination directory.
 */
#include "install/member_path.h"

#include <array>
#include <cctype>
#include <string>

namespace kestrova {

// The separator test keeps siblings out: for "C:\out", "C:\out\a" passes and "C:\outer" fails, as
// do the directory itself and "C:\out\". A cleanDest ending in a separator would break this.
bool targetIsContained(std::string_view cleanDest, std::string_view target, PathStyle style) {
    return target.size() > cleanDest.size() + 1 && target.starts_with(cleanDest) &&
           target[cleanDest.size()] == pathSeparator(style);
}

namespace {

bool isReservedDeviceName(std::string_view element) {
    // Windows reads "nul.txt" and "NUL " as the device too: only the part before the first
    // dot counts, trailing spaces dropped.
    std::string_view base = element.substr(0, std::min(element.find('.'), element.size()));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string upper(base);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
    for (std::string_view r : kPlain) {
        if (upper == r) return true;
    }
    // "com1.log" is caught here through its base COM1; COM0 and COM10 pass.
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '1' && upper[3] <= '9';
}

}  // namespace

bool isUnsafeMemberName(std::string_view name) {
    if (name.find(':') != std::string_view::npos) return true;
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return true;
    // Cleaned first, since ".." may hide inside: "a/../../b" climbs out, "a/../b" does not.
    const std::string cleaned = cleanPath(name, PathStyle::Windows);
    if (cleaned == ".." || cleaned.starts_with("..\\")) return true;
    size_t i = 0;
    // Both slashes split elements, so "a/nul.txt" is refused for its second one.
    while (i <= name.size()) {
        size_t j = name.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = name.size();
        if (isReservedDeviceName(name.substr(i, j - i))) return true;
        i = j + 1;
    }
    return false;
}

}  // namespace kestrova
