// Test helper: holdfile PATH SECONDS — keeps PATH open without sharing write access, as a
// running program or a virus scanner would, so that it cannot be overwritten (it can still be
// renamed and its deletion fails while held). Writes "<PATH>.held" when it holds the file.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    HANDLE h = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    const std::wstring marker = std::wstring(argv[1]) + L".held";
    HANDLE m = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (m != INVALID_HANDLE_VALUE) CloseHandle(m);
    Sleep(static_cast<DWORD>(_wtoi(argv[2])) * 1000);
    CloseHandle(h);
    return 0;
}
