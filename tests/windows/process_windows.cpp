#include <windows.h>

#include <string>

#include "process_support.h"

namespace kestrova::test {

std::string helperExecutableName(const std::string& name) {
    return name + ".exe";
}

bool processAlive(long pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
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
