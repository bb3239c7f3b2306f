#pragma once
// UTF-16 as wchar_t for the W functions of Win32 (wchar_t is 16 bits on Windows).
#include <optional>
#include <string>
#include <string_view>

#include "base/path.h"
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

// A file path for Win32: absolute paths in their extended form, cleaned first
// (extendedLengthPath), so that no MAX_PATH limit applies. Every path that the file layer hands
// to Win32 goes through here. Not for CreateProcessW's current directory, which does not take
// the extended form.
inline std::optional<std::wstring> toWidePath(std::string_view utf8) {
    return toWide(extendedLengthPath(utf8));
}

}  // namespace kestrova
