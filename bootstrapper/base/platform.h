#pragma once
// The small set of operating-system services that the portable code needs. Each function has
// a Windows and a posix implementation (platform_windows.cpp, platform_posix.cpp).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrova {

// The variable's value as UTF-8; empty when it is not set.
std::string getEnv(const char* name);

// A UTF-8 path as the file system library wants it, and back. On Windows this goes through
// UTF-16, since a narrow std::filesystem::path would be read in the ANSI code page.
std::filesystem::path fsPath(std::string_view utf8);
std::string fromFsPath(const std::filesystem::path& path);

// The platform's own words for an error code (errno or a Win32 code) and its kind.
std::string systemErrorText(long code);
ErrorKind systemErrorKind(long code);
// "op path: text", the way file system errors read.
Error osError(std::string_view op, std::string_view path, long code);
// The same from a std::error_code of the file system library.
Error osError(std::string_view op, std::string_view path, const std::error_code& ec);

// Nanoseconds since 1970-01-01 00:00 UTC.
std::int64_t unixNanos();

// Flushes the console and ends the process at once; background threads end with it.
[[noreturn]] void endProcess(int status);

}  // namespace kestrova
