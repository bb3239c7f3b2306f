/*
 * Converts member names with Win32 calls by way of UTF-16, and falls back to the portable
 * functions when a call reports failure.
 */
#include <windows.h>

#include "base/utf.h"
#include "archive/member_names.h"

namespace kestrova {

std::string oemNameToUtf8(std::string_view raw) {
    if (raw.empty()) return {};
    const int len = static_cast<int>(raw.size());
    // Without an output buffer the call returns the UTF-16 units needed; as the input length is
    // explicit, no terminating NUL is counted.
    const int n = MultiByteToWideChar(CP_OEMCP, 0, raw.data(), len, nullptr, 0);
    if (n <= 0) return cp437ToUtf8(raw);
    std::u16string wide(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(CP_OEMCP, 0, raw.data(), len, reinterpret_cast<wchar_t*>(wide.data()), n);
    return utf16ToUtf8(wide);
}

std::string windowsNameKey(std::string_view utf8) {
    // The invariant upper-casing is the table the file system compares names with, not a
    // language's rule.
    const std::u16string wide = utf16FromUtf8Lossy(utf8);
    if (wide.empty()) return {};
    const int len = static_cast<int>(wide.size());
    std::u16string upper(wide.size(), u'\0');
    // The output has room for as many units as the input; a longer result would return 0 and take
    // the fallback.
    const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE,
                                reinterpret_cast<const wchar_t*>(wide.data()), len,
                                reinterpret_cast<wchar_t*>(upper.data()), len, nullptr, nullptr, 0);
    if (n <= 0) return simpleUpperCase(utf8);
    upper.resize(static_cast<size_t>(n));
    return utf16ToUtf8(upper);
}

}  // namespace kestrova
