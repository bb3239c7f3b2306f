/*
 * Stands in for the Windows side of the process helpers that tests call. Each helper that opens a
 * handle asks only for the access it needs and closes it before returning, so callers deal in ids
 * and text alone.
 */
#include <windows.h>

#include <string>

#include "helpers/std_handle_windows.h"
#include "process_support.h"

namespace kestrova::test {

std::string helperExecutableName(const std::string& name) {
    return name + ".exe";
}

std::string nullDeviceStream() {
    HANDLE nul =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    const std::string described = describeHandle(nul);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    return described;
}

bool processAlive(long pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
    // A process handle becomes signalled when the process ends, so a wait of zero milliseconds is
    // a poll: WAIT_TIMEOUT means it still runs.
    const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return alive;
}

}  // namespace kestrova::test

namespace kestrova::test {
void endProcessForTest(long pid) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (h) {
        TerminateProcess(h, 1);
        CloseHandle(h);
    }
}
}  // namespace kestrova::test
