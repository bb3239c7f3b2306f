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

// The system the program runs on, as it really is.
struct SystemVersion {
    std::string name;  // "Windows"; uname's system name on posix
    unsigned major = 0, minor = 0, build = 0;
    std::string servicePack;  // "Service Pack 1"; the kernel's release on posix
    bool wow64 = false;       // a 32-bit process on 64-bit Windows
};
// Asked once per process. Windows: RtlGetVersion (GetVersionExW reports 6.2 to a program whose
// manifest does not name the newer systems) and IsWow64Process; 10.0 when ntdll will not say.
const SystemVersion& systemVersion();

// Nanoseconds since 1970-01-01 00:00 UTC.
std::int64_t unixNanos();

// Flushes the console and ends the process at once; background threads end with it.
[[noreturn]] void endProcess(int status);

}  // namespace kestrova
