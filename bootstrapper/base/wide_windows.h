#pragma once
// UTF-16 as wchar_t for the W functions of Win32 (wchar_t is 16 bits on Windows).
#include <optional>
#include <string>
#include <string_view>

#include "base/utf.h"

namespace kestrova {

inline std::optional<std::wstring> toWide(std::string_view utf8) {
    auto u = utf8ToUtf16(utf8);
    if (!u) return std::nullopt;
    return std::wstring(reinterpret_cast<const wchar_t*>(u->data()), u->size());
}

inline std::string fromWide(std::wstring_view w) {
    return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

}  // namespace kestrova
