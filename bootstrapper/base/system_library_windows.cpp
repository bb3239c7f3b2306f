#include "base/system_library_windows.h"

#include <string>

namespace kestrova {

namespace {

// The LOAD_LIBRARY_SEARCH_* flags arrived with the loader update (KB2533623 on Windows 7) and
// AddDllDirectory with them; its presence in kernel32 is the documented test. Asked once:
// kernel32 is mapped into every process, so looking it up loads nothing.
bool loaderSearchFlagsAvailable() {
    static const bool available = [] {
        HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
        return kernel32 && GetProcAddress(kernel32, "AddDllDirectory") != nullptr;
    }();
    return available;
}

}  // namespace

HMODULE loadSystemLibrary(const wchar_t* name) {
    return loadSystemLibrary(name, loaderSearchFlagsAvailable());
}

HMODULE loadSystemLibrary(const wchar_t* name, bool searchFlags) {
    if (searchFlags) return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Without the loader update: the file named in full under the system folder.
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return nullptr;
    std::wstring path(dir, n);
    path += L'\\';
    path += name;
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

void restrictDllSearch() {
    // kernel32 is mapped into every process: asking for it loads nothing.
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    const auto setDefault =
        kernel32 ? reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void*>(
                       GetProcAddress(kernel32, "SetDefaultDllDirectories")))
                 : nullptr;
    // The system folder only: the application folder is where a planted DLL would sit. Side-by-
    // side assemblies (comctl32 6) are found through the activation context before any search.
    if (setDefault && setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32)) return;
    SetDllDirectoryW(L"");
}

}  // namespace kestrova
