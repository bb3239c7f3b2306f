// Test helper: dllsearch NAME [restrict] — looks for the DLL NAME as the program would, from a
// fresh process: with "restrict", first narrows the DLL search as the entry point does. Exits
// with 1 when loadSystemLibrary found it, plus 2 when a bare LoadLibraryW found it, 0 when
// neither did (100 on bad usage).
#include <windows.h>

#include <string>

#include "base/system_library_windows.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 2 || argc > 3) return 100;
    if (argc == 3) {
        if (std::wstring(argv[2]) != L"restrict") return 100;
        kestrova::restrictDllSearch();
    }
    // The system-folder lookup first: a module already loaded would answer by its name.
    int found = 0;
    if (kestrova::loadSystemLibrary(argv[1])) found |= 1;
    if (LoadLibraryW(argv[1])) found |= 2;
    return found;
}
