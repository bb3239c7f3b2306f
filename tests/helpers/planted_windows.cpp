// Test fixture: a DLL with a name no system folder has, placed beside a program the way a
// planted DLL would sit in a Downloads folder.
#include <windows.h>

extern "C" __declspec(dllexport) int WINAPI plantedAnswer() {
    return 42;
}
