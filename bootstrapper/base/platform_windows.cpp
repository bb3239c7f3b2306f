/*
 * Implements the operating-system services on Win32. Text crosses between UTF-8 and UTF-16 at each
 * call that takes or returns it. Functions that may be missing from the running system are looked
 * up by name at run time, each with a fallback when the lookup fails.
 */
#include <windows.h>

#include <chrono>

#include "base/path.h"
#include "base/platform.h"
#include "base/system_library_windows.h"
#include "base/wide_windows.h"

namespace kestrova {

PathStyle nativePathStyle() {
    return PathStyle::Windows;
}

std::string getEnv(const char* name) {
    const auto wname = toWide(name);
    if (!wname) return {};
    // Asked with no buffer, the call returns the size including the terminating null; the second
    // call returns the length without it. For "abc" that is 4, then 3, so the resize drops the
    // null.
    DWORD n = GetEnvironmentVariableW(wname->c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname->c_str(), value.data(), n);
    value.resize(n);
    return fromWide(value);
}

std::filesystem::path fsPath(std::string_view utf8) {
    // A text that cannot be converted gives a name that no file can have.
    auto w = toWide(utf8);
    return std::filesystem::path(w ? *w : std::wstring(L"<\x1F>"));
}

std::string fromFsPath(const std::filesystem::path& path) {
    return fromWide(path.wstring());
}

std::string systemErrorText(long code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
    // cast; it has to be released with LocalFree once copied.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    // System messages usually end in a full stop and a line break, which would break up the
    // one-line error text.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                             text.back() == L'.')) {
        text.pop_back();
    }
    if (text.empty()) return "Windows error " + std::to_string(code);
    return fromWide(text);
}

ErrorKind systemErrorKind(long code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ErrorKind::NotFound;
        case ERROR_ACCESS_DENIED:
            return ErrorKind::Permission;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return ErrorKind::Locked;
        case ERROR_TIMEOUT:
        case WAIT_TIMEOUT:
            return ErrorKind::Timeout;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
            return ErrorKind::Invalid;
        default:
            return ErrorKind::Other;
    }
}

const SystemVersion& systemVersion() {
    static constinit const LazyProc<LONG(WINAPI*)(OSVERSIONINFOW*)> rtlGetVersion{L"ntdll.dll",
                                                                                  "RtlGetVersion"};
    static const SystemVersion version = [] {
        // These values stand when the lookup or the call fails.
        SystemVersion v{.name = "Windows", .major = 10};
        OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;
        // The pointer is resolved and tested here because calling through rtlGetVersion would
        // return 0 for a missing function, which reads as success and would leave version 0.0.
        if (const auto fn = rtlGetVersion.resolve(); fn && fn(&info) == 0) {
            v.major = info.dwMajorVersion;
            v.minor = info.dwMinorVersion;
            v.build = info.dwBuildNumber;
            v.servicePack = fromWide(info.szCSDVersion);
        }
        BOOL wow64 = FALSE;
        // A failed query counts as not wow64.
        v.wow64 = IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
        return v;
    }();
    return version;
}

std::int64_t unixNanos() {
    // The precise clock is Windows 8's: imported, it would stop the program from starting on
    // Windows 7, which has only the tick-rate clock.
    static constinit const LazyProc<decltype(&::GetSystemTimePreciseAsFileTime)> precise{
        L"kernel32.dll", "GetSystemTimePreciseAsFileTime"};
    FILETIME ft;
    if (const auto fn = precise.resolve()) {
        fn(&ft);
    } else {
        GetSystemTimeAsFileTime(&ft);
    }
    // The time comes in two 32-bit halves; the high one is widened before the shift so that no
    // bits are lost. 116444736000000000 ticks give 0, and 10000000 more give 1000000000, one
    // second.
    const std::int64_t ticks =
        (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // FILETIME counts 100 ns steps since 1601-01-01.
    return (ticks - 116444736000000000LL) * 100;
}

[[noreturn]] void endProcess(int status) {
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace kestrova
