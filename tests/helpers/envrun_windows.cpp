// Test helper: envrun NAME=VALUE... -- PROGRAM ARGS...
// Wine sets APPDATA and USERPROFILE from its prefix whatever the caller's environment says; this
// sets them inside Windows, runs the program with inherited standard handles, waits for it and
// returns its exit status. "NAME=" removes a variable.
#include <windows.h>
#include <shellapi.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    int i = 1;
    for (; i < argc && std::wstring(argv[i]) != L"--"; ++i) {
        std::wstring kv = argv[i];
        const size_t eq = kv.find(L'=');
        if (eq == std::wstring::npos) return 120;
        const std::wstring name = kv.substr(0, eq), value = kv.substr(eq + 1);
        SetEnvironmentVariableW(name.c_str(), value.empty() ? nullptr : value.c_str());
    }
    if (++i >= argc) return 121;
    // Rebuild the command line from the original text after "--", so quoting stays as given.
    std::wstring cmd = GetCommandLineW();
    const size_t sep = cmd.find(L" -- ");
    if (sep == std::wstring::npos) return 122;
    cmd = cmd.substr(sep + 4);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(argv[i], cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
        return 123;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 124;
    GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<int>(code);
}
