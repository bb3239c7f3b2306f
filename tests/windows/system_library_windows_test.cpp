#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/system_library_windows.h"
#include "base/wide_windows.h"
#include "test_support.h"

namespace kestrova {
namespace {

constexpr wchar_t kPlanted[] = L"kestrova_planted.dll";

// Copies the dllsearch helper and the planted DLL into one fresh folder, as a download would
// sit beside a planted DLL, and runs the helper there; returns its exit code.
DWORD runDllSearch(const test::TempDir& dir, const wchar_t* args) {
    const std::wstring from = *toWide(test::gHelpersDir) + L"\\";
    const std::wstring to = *toWide(dir.path()) + L"\\";
    EXPECT_TRUE(
        CopyFileW((from + L"dllsearch.exe").c_str(), (to + L"dllsearch.exe").c_str(), FALSE));
    EXPECT_TRUE(CopyFileW((from + kPlanted).c_str(), (to + kPlanted).c_str(), FALSE));
    std::wstring cmd = L"\"" + to + L"dllsearch.exe\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Started from elsewhere: the current directory is searched too, and must not be what finds it.
    const std::wstring cwd = from;
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.c_str(), &si,
                        &pi)) {
        ADD_FAILURE() << "CreateProcessW: " << GetLastError();
        return 1000;
    }
    WaitForSingleObject(pi.hProcess, 60'000);
    DWORD code = 1000;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

TEST(SystemLibrary, LoadsFromTheSystemFolder) {
    EXPECT_NE(loadSystemLibrary(L"winhttp.dll"), nullptr);
    EXPECT_NE(loadSystemLibrary(L"bcrypt.dll"), nullptr);
    // The way of a loader without the search flags (Windows 7 without KB2533623): the full
    // path under the system folder, which a DLL beside the exe cannot answer for.
    EXPECT_NE(loadSystemLibrary(L"bcrypt.dll", false), nullptr);
    EXPECT_EQ(loadSystemLibrary(kPlanted, false), nullptr);
    // This loader has the flags: kernel32 exports AddDllDirectory.
    EXPECT_NE(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "AddDllDirectory"), nullptr);
}

// A DLL beside the exe that a bare name would find: the system-folder lookup must not, in this
// process (the test exe's folder holds the planted DLL) or in a fresh one, restricted or not.
TEST(SystemLibrary, RefusesADllBesideTheExe) {
    SetLastError(0);
    EXPECT_EQ(loadSystemLibrary(kPlanted), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));

    static constinit const LazyProc<int(WINAPI*)()> planted{kPlanted, "plantedAnswer"};
    SetLastError(0);
    EXPECT_EQ(planted(), 0);
    EXPECT_NE(GetLastError(), DWORD(ERROR_SUCCESS));  // a caller can report why

    struct Case {
        const wchar_t* args;
        DWORD expected;  // 1: loadSystemLibrary found it; 2: a bare LoadLibraryW did
    };
    const Case cases[] = {
        {L"kestrova_planted.dll", 2},           // the fixture works: a bare name finds it
        {L"kestrova_planted.dll restrict", 0},  // the entry point's narrowing leaves it out
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        EXPECT_EQ(runDllSearch(dir, c.args), c.expected) << fromWide(c.args);
    }
}

// A function the library lacks is no call, and GetLastError() says why.
TEST(SystemLibrary, MissingFunctionLeavesProcNotFound) {
    static constinit const LazyProc<BOOL(WINAPI*)(HANDLE)> missing{L"kernel32.dll",
                                                                   "KestrovaNoSuchFunction"};
    SetLastError(0);
    EXPECT_EQ(missing(GetCurrentProcess()), FALSE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(missing.resolve(), nullptr);
}

}  // namespace
}  // namespace kestrova
