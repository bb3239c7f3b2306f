#pragma once
// UTF-8 inside the program, UTF-16 at the Win32 boundary. The conversion is portable so that
// it is tested on Linux as well.
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// Fails (nullopt) on invalid UTF-8 and on a NUL character: a Win32 call would cut the text
// there silently.
std::optional<std::u16string> utf8ToUtf16(std::string_view text);

// For texts that must be shown whatever they hold: invalid bytes become U+FFFD, NUL stays.
std::u16string utf16FromUtf8Lossy(std::string_view text);

// Unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

// The length of the well-formed UTF-8 sequence at text[i]; 0 when the bytes there are not one
// (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8SequenceLength(std::string_view text, size_t i);

// Appends one code point (at most U+10FFFF) in UTF-8.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace kestrova
