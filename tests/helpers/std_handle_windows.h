#pragma once
// How the argdump helper describes a standard handle, shared with the tests, which describe
// their own handle on NUL the same way to know what the null device looks like here.
#include <windows.h>

#include <string>

#include "base/wide_windows.h"

namespace kestrova::test {

// The kernel's name of the object behind a handle: \Device\Null for NUL on Windows; Wine
// names the Unix null device it maps NUL to.
inline std::string objectName(HANDLE h) {
    using NtQueryObjectFn = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    struct NameInformation {
        USHORT length;
        USHORT maximumLength;
        wchar_t* buffer;
    };
    auto query = reinterpret_cast<NtQueryObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    if (!query) return "?";
    alignas(8) unsigned char info[4096];
    ULONG size = 0;
    if (query(h, 1 /* ObjectNameInformation */, info, sizeof(info), &size) < 0) return "?";
    const auto* name = reinterpret_cast<const NameInformation*>(info);
    if (!name->buffer) return "";
    return fromWide(std::wstring(name->buffer, name->length / sizeof(wchar_t)));
}

// "none", or the file type, "console" when it is one, and for character devices the object
// name.
inline std::string describeHandle(HANDLE h) {
    if (!h || h == INVALID_HANDLE_VALUE) return "none";
    const DWORD type = GetFileType(h);
    std::string text = type == FILE_TYPE_CHAR   ? "char"
                       : type == FILE_TYPE_DISK ? "disk"
                       : type == FILE_TYPE_PIPE ? "pipe"
                                                : "unknown";
    DWORD mode;
    if (GetConsoleMode(h, &mode)) text += " console";
    // Only character devices are asked: the name query can block on a pipe.
    if (type == FILE_TYPE_CHAR) text += " " + objectName(h);
    return text;
}

}  // namespace kestrova::test
