#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "base/platform.h"
#include "base/system_library_windows.h"
#include "base/wide_windows.h"
#include "main.h"

// The command line is read as UTF-16, so arguments in any script reach the program intact.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Before anything loads a DLL: the exe may sit in a Downloads folder beside planted ones.
    kestrova::restrictDllSearch();
    std::vector<std::string> args;
    int argc = 0;
    if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
        for (int i = 1; i < argc; ++i) args.push_back(kestrova::fromWide(argv[i]));
        LocalFree(argv);
    }
    kestrova::endProcess(kestrova::runBootstrapper(args));
}
