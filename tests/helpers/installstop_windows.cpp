// Test helper: installstop DATA_DIR VERSION CORE_URL CORE_HASH ASAR_URL ASAR_HASH ASAR_SIZE STOP
// Installs the launcher core answered by the other arguments into DATA_DIR. Writes
// "step N NAME" to its standard output after each write step of the install, and at step STOP
// (never when 0) ends at once, as a kill would: no destructors, no atexit handlers, exit code
// 3. Otherwise exits with 0 when the install succeeded, 1 when it failed (2 on bad usage).
#include <windows.h>

#include <cwchar>
#include <string>
#include <string_view>

#include "base/wide_windows.h"
#include "install/launcher.h"

namespace {

// Straight to the handle: nothing is buffered in this process when it is ended.
void report(std::string_view text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 9) return 2;
    using kestrova::fromWide;
    const std::string dataDir = fromWide(argv[1]);
    kestrova::UpdateResponse info;
    info.LauncherVersion = fromWide(argv[2]);
    info.LauncherURL = fromWide(argv[3]);
    info.LauncherHash = fromWide(argv[4]);
    info.AsarURL = fromWide(argv[5]);
    info.AsarHash = fromWide(argv[6]);
    info.AsarSize = std::wcstoll(argv[7], nullptr, 10);
    const long stopAt = std::wcstol(argv[8], nullptr, 10);

    kestrova::LauncherOptions options;
    options.releasePause = std::chrono::milliseconds(1);
    options.killSettle = std::chrono::milliseconds(1);
    int steps = 0;
    options.writeStep = [&](std::string_view name) {
        // On a line of its own: a step of the unpacking can come while the download's progress
        // line is open.
        report("\nstep " + std::to_string(++steps) + " " + std::string(name) + "\n");
        if (steps == stopAt) TerminateProcess(GetCurrentProcess(), 3);
    };
    const auto exe = kestrova::ensureLauncherWith(dataDir, info, options);
    if (!exe) report("failed: " + exe.error().message + "\n");
    return exe ? 0 : 1;
}
