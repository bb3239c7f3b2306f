#pragma once
// How member names become Windows names: the OEM code page of old zip tools, and the key under
// which Windows takes two names for one file.
#include <string>
#include <string_view>

namespace kestrova {

// A name stored in the OEM code page, as UTF-8: the system's own OEM code page on Windows,
// code page 437 elsewhere.
std::string oemNameToUtf8(std::string_view raw);

// Two targets with the same key are one file on Windows, which compares names without regard
// to letter case: the system's own upper-casing on Windows, simpleUpperCase elsewhere.
std::string windowsNameKey(std::string_view utf8);

// Portable parts, tested on every platform.
std::string cp437ToUtf8(std::string_view raw);
// Simple one-to-one upper-casing of ASCII, Latin-1 and Cyrillic letters; everything else,
// invalid UTF-8 included, is kept as it is.
std::string simpleUpperCase(std::string_view utf8);

}  // namespace kestrova
