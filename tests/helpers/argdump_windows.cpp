// Test helper: writes its pid, working directory, what its standard handles are and its
// arguments to "argdump.txt" beside itself (UTF-8), then sleeps when its first argument is
// "sleep". The record is written under another name and renamed, so a reader never sees half
// of it. A copy that carries a version answer (version_answer.h) answers "--version" instead,
// as a bootstrapper build does, and records nothing.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <utility>

#include "base/wide_windows.h"
#include "std_handle_windows.h"
#include "version_answer.h"

namespace {

// The answer this copy carries at the end of its own file, "" for none.
std::string ownVersionAnswer(const wchar_t* self) {
    HANDLE f = CreateFileW(self, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return {};
    std::string content;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) content.append(buf, got);
    CloseHandle(f);
    return kestrova::test::versionAnswerOf(content);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t self[32768];
    const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
    if (n == 0) return 1;
    std::wstring dir(self, n);
    dir = dir.substr(0, dir.rfind(L'\\'));
    wchar_t cwd[32768];
    GetCurrentDirectoryW(32768, cwd);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc > 1 && std::wstring(argv[1]) == L"--version") {
        if (const std::string answer = ownVersionAnswer(self); !answer.empty()) {
            if (answer == "hang") Sleep(60000);
            const std::string line = kestrova::test::versionLineFor(answer);
            DWORD written = 0;
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()),
                      &written, nullptr);
            return 0;
        }
    }
    std::string text =
        "pid=" + std::to_string(GetCurrentProcessId()) + "\ncwd=" + kestrova::fromWide(cwd) + "\n";
    const std::pair<const char*, DWORD> streams[] = {
        {"stdin", STD_INPUT_HANDLE}, {"stdout", STD_OUTPUT_HANDLE}, {"stderr", STD_ERROR_HANDLE}};
    for (const auto& [name, which] : streams)
        text +=
            std::string(name) + "=" + kestrova::test::describeHandle(GetStdHandle(which)) + "\n";
    for (int i = 1; i < argc; ++i) text += "arg=" + kestrova::fromWide(argv[i]) + "\n";
    const std::wstring part = dir + L"\\argdump.txt.part";
    HANDLE f = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 1;
    DWORD written;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
    MoveFileExW(part.c_str(), (dir + L"\\argdump.txt").c_str(), MOVEFILE_REPLACE_EXISTING);
    if (argc > 1 && std::wstring(argv[1]) == L"sleep") Sleep(30000);
    return 0;
}
