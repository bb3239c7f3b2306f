#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "base/platform.h"
#include "base/wide_windows.h"
#include "main.h"

// The command line is read as UTF-16, so arguments in any script reach the program intact.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    std::vector<std::string> args;
    int argc = 0;
    if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
        for (int i = 1; i < argc; ++i) args.push_back(kestrova::fromWide(argv[i]));
        LocalFree(argv);
    }
    kestrova::endProcess(kestrova::runBootstrapper(args));
}
