// Test program: brings up the splash with a chosen background and progress, so that a test can
// take screenshots. Arguments: DIR, then any of
//   --image=PATH     background bytes from PATH (an empty or broken file is allowed)
//   --pct=N --status=TEXT   progress to show
//   --after-ready    report the progress after the window is up (posted), not before it exists
//   --close-first    close the record before the window thread starts
// Writes DIR\ready.txt (the window's rectangle) once the window is up, closes the splash when
// DIR\close.txt appears, writes DIR\closed.txt, and ends when DIR\exit.txt appears.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/wide_windows.h"
#include "splash/splash.h"
#include "splash/splash_image.h"
#include "splash/splash_windows.h"

namespace {

void writeText(const std::wstring& path, const std::string& text) {
    const std::wstring part = path + L".part";
    std::ofstream(part.c_str(), std::ios::binary) << text;
    MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Waits for a file to appear, a minute at most.
void awaitFile(const std::wstring& path) {
    for (int i = 0; i < 1200 && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::vector<std::uint8_t> readBytes(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string windowState(HWND hwnd) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return "hwnd=" + std::to_string(reinterpret_cast<std::uintptr_t>(hwnd)) +
           "\nx=" + std::to_string(r.left) + "\ny=" + std::to_string(r.top) +
           "\nw=" + std::to_string(r.right - r.left) + "\nh=" + std::to_string(r.bottom - r.top) +
           "\niswindow=" + std::to_string(IsWindow(hwnd) ? 1 : 0) +
           "\nvisible=" + std::to_string(IsWindowVisible(hwnd) ? 1 : 0) + "\n";
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc < 2) return 2;
    const std::wstring dir = argv[1];
    std::vector<std::uint8_t> image;
    bool ownImage = false, afterReady = false, closeFirst = false, hasProgress = false;
    int pct = 0;
    std::string status;
    for (int i = 2; i < argc; ++i) {
        const std::wstring a = argv[i];
        if (a.starts_with(L"--image=")) {
            image = readBytes(a.substr(8));
            ownImage = true;
        } else if (a.starts_with(L"--pct=")) {
            pct = std::stoi(a.substr(6));
            hasProgress = true;
        } else if (a.starts_with(L"--status=")) {
            status = kestrova::fromWide(a.substr(9));
            hasProgress = true;
        } else if (a == L"--after-ready") {
            afterReady = true;
        } else if (a == L"--close-first") {
            closeFirst = true;
        }
    }

    auto* splash = new kestrova::SplashUI();
    if (hasProgress && !afterReady) splash->UpdateProgress(pct, status);
    if (closeFirst) splash->Close();
    const std::span<const std::uint8_t> jpeg =
        ownImage ? std::span<const std::uint8_t>(image) : kestrova::splashBackgroundJpeg();
    kestrova::startSplash(splash, jpeg, kestrova::kSplashReadyWait);
    // The program goes on after its ready wait whatever the window does; the pictures need the
    // window, which a busy machine may create later than that.
    for (int i = 0; i < 1500 && splash->hwndMain.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (hasProgress && afterReady) {
        splash->UpdateProgress(pct, status);
        // The window thread paints the update at its next drain.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    HWND hwnd = reinterpret_cast<HWND>(splash->hwndMain.load());
    writeText(dir + L"\\ready.txt", windowState(hwnd));
    awaitFile(dir + L"\\close.txt");
    splash->Close();
    writeText(dir + L"\\closed.txt", windowState(hwnd));
    awaitFile(dir + L"\\exit.txt");
    return 0;
}
