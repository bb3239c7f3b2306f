// The sample launcher core's executable: a stand-in for a real launcher, so the bootstrapper
// can be seen installing and starting something. It appends a line to "launcher_runs.txt"
// beside itself (time, working directory, arguments) and shows a small window for a while.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

// The first call only measures and the second fills the buffer. Passing the explicit length keeps
// a terminator out of the count, so "é" gives n = 2. Empty input returns early because the API
// rejects a zero length.
std::string toUtf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

void appendRunRecord() {
    wchar_t self[32768];
    const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
    std::wstring dir(self, n);
    // Cuts at the last backslash: C:\a\b.exe becomes C:\a, so the record's place doesn't depend on
    // the working directory.
    dir = dir.substr(0, dir.rfind(L'\\'));
    wchar_t cwd[32768];
    GetCurrentDirectoryW(32768, cwd);
    SYSTEMTIME t;
    GetSystemTime(&t);
    char stamp[32];
    // GetSystemTime gives UTC, hence the Z. The text takes 20 characters plus a terminator, within
    // the 32 of stamp.
    wsprintfA(stamp, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    std::string line = std::string("started ") + stamp + " pid=" + std::to_string(GetCurrentProcessId()) +
                       " cwd=" + toUtf8(cwd) + " args=" ;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    // argv[0] is the program, so "x.exe a b" logs 2, then [a] [b].
    line += std::to_string(argc > 0 ? argc - 1 : 0);
    for (int i = 1; i < argc; ++i) line += " [" + toUtf8(argv[i]) + "]";
    LocalFree(argv);
    line += "\n";
    // Append access puts each write at the end of the file, keeping earlier runs, and OPEN_ALWAYS
    // creates the file on the first run.
    HANDLE f = CreateFileW((dir + L"\\launcher_runs.txt").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD written;
    WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(f);
}

// The timer and the close button share one way out: DestroyWindow sends WM_DESTROY, which posts
// the WM_QUIT that ends the message loop.
LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_PAINT: {
            PAINTSTRUCT ps;
            // BeginPaint also validates the update region; without it WM_PAINT would keep coming.
            HDC dc = BeginPaint(hwnd, &ps);
            RECT rc;
            GetClientRect(hwnd, &rc);
            SetBkMode(dc, TRANSPARENT);
            DrawTextW(dc, L"Kestrova Launcher (пример) запущен", -1, &rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
            EndPaint(hwnd, &ps);
            return 0;
        }
        case WM_TIMER:
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
    // Recorded before any window work, so a run leaves its line even if window creation fails.
    appendRunRecord();
    WNDCLASSW wc{};
    wc.lpfnWndProc = wndProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = L"KestrovaSampleLauncher";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"Kestrova Launcher", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 420, 140, nullptr, nullptr, instance, nullptr);
    if (!hwnd) return 0;
    ShowWindow(hwnd, show);
    // A sample has nothing to do: it closes itself after a minute.
    SetTimer(hwnd, 1, 60000, nullptr);
    MSG msg;
    // Stops on WM_QUIT (0) and on an error (-1) alike.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
