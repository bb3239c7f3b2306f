// The splash window thread: it alone creates, uses and releases the window, the fonts and the
// background. Other threads only store progress and post WM_SPLASH_PROGRESS (splash.cpp).
#include "splash/splash_windows.h"

#include <windows.h>

#include <system_error>
#include <thread>

#include "splash/splash_api_windows.h"
#include "splash/splash_frame.h"
#include "splash/splash_gdi_windows.h"
#include "splash/splash_image.h"

namespace kestrova {

namespace {

// Everything the window thread draws with. Members go in reverse order of declaration, so the
// background is released first (its old bitmap selected back, then bitmap, then context) and
// then the fonts in the order badge, title, normal, bold.
struct SplashObjects {
    GdiObject<HFONT> fontBold;
    GdiObject<HFONT> fontNormal;
    GdiObject<HFONT> fontTitle;
    GdiObject<HFONT> fontBadge;
    MemoryDC bgDC;
    GdiObject<HBITMAP> bgBmp;
    Selection bgSelection;
};

std::uintptr_t handleValue(const void* h) {
    return reinterpret_cast<std::uintptr_t>(h);
}

void prepareBackground(SplashUI& s, std::span<const std::uint8_t> jpeg, SplashObjects& objs) {
    const ScreenDC screen;
    if (!screen.get()) return;  // no background: the paint skips that layer
    objs.bgDC = MemoryDC(splashApi.CreateCompatibleDC(screen.get()));
    objs.bgBmp =
        GdiObject<HBITMAP>(splashApi.CreateCompatibleBitmap(screen.get(), s.width, s.height));
    objs.bgSelection = Selection(objs.bgDC.get(), objs.bgBmp.get());
    s.bgDC = handleValue(objs.bgDC.get());
    s.bgBmp = handleValue(objs.bgBmp.get());
    s.bgOldBmp = handleValue(objs.bgSelection.previous());

    {
        const GdiObject<HBRUSH> brush(splashApi.CreateSolidBrush(kSplashBackdrop));
        const RECT all{0, 0, s.width, s.height};
        // Looked up here rather than with the rest of the table.
        const LazyProc<decltype(&::FillRect)> fillRect{L"user32.dll", "FillRect"};
        fillRect(objs.bgDC.get(), &all, brush.get());
    }

    const std::optional<SplashPixels> image = decodeSplashImage(jpeg);
    if (!image) return;  // the solid fill stays
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = image->width;
    info.bmiHeader.biHeight = -image->height;  // rows run from the top down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    info.bmiHeader.biSizeImage = static_cast<DWORD>(image->bgra.size());
    splashApi.StretchDIBits(objs.bgDC.get(), 0, 0, s.width, s.height, 0, 0, image->width,
                            image->height, image->bgra.data(), &info, DIB_RGB_COLORS, SRCCOPY);
}

HFONT makeFont(int height, int weight) {
    return splashApi.CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                 OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                 DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
}

LRESULT CALLBACK splashWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_DESTROY:
            splashApi.PostQuitMessage(0);
            return 0;
        case WM_PAINT:
            if (SplashUI* s = globalSplash()) s->paintWindow(handleValue(hwnd));
            return 0;
        case WM_ERASEBKGND:
            return 1;  // the paint covers every pixel
        case kWmSplashProgress: {
            SplashUI* s = globalSplash();
            if (!s) return 0;
            HWND main = reinterpret_cast<HWND>(s->hwndMain.load());
            if (!main) return 0;
            const SplashRect band = splashLayout(s->width, s->height).progressBand;
            const RECT r{band.left, band.top, band.right, band.bottom};
            splashApi.InvalidateRect(main, &r, FALSE);
            splashApi.UpdateWindow(main);  // paints the band now, before returning
            return 0;
        }
        default:
            return splashApi.DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

void windowThread(SplashUI* s, std::span<const std::uint8_t> jpeg) {
    HINSTANCE instance = splashApi.GetModuleHandleW(nullptr);
    SplashObjects objs;
    prepareBackground(*s, jpeg, objs);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(WNDCLASSEXW);
    wc.lpfnWndProc = splashWndProc;
    wc.hInstance = instance;
    wc.lpszClassName = kSplashClassName;
    splashApi.RegisterClassExW(&wc);  // a class left from an earlier splash serves as well

    const SplashPoint at =
        splashWindowOrigin(splashApi.GetSystemMetrics(SM_CXSCREEN),
                           splashApi.GetSystemMetrics(SM_CYSCREEN), s->width, s->height);
    HWND hwnd =
        splashApi.CreateWindowExW(WS_EX_APPWINDOW, kSplashClassName, kSplashTitle,
                                  WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, at.x,
                                  at.y, s->width, s->height, nullptr, nullptr, instance, nullptr);
    s->hwndMain.store(handleValue(hwnd));
    splashApi.SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0,
                           SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);

    objs.fontBadge = GdiObject<HFONT>(makeFont(13, FW_BOLD));
    objs.fontTitle = GdiObject<HFONT>(makeFont(26, FW_EXTRABOLD));
    objs.fontNormal = GdiObject<HFONT>(makeFont(13, FW_MEDIUM));
    objs.fontBold = GdiObject<HFONT>(makeFont(14, FW_BOLD));
    s->hFontBadge = handleValue(objs.fontBadge.get());
    s->hFontTitle = handleValue(objs.fontTitle.get());
    s->hFontNormal = handleValue(objs.fontNormal.get());
    s->hFontBold = handleValue(objs.fontBold.get());

    splashApi.ShowWindow(hwnd, SW_SHOW);
    splashApi.UpdateWindow(hwnd);  // the first paint
    s->readyCh.raise();

    MSG msg{};
    for (;;) {
        // Tested only between drains, so a paint that has begun always ends before teardown.
        if (s->quitCh.isRaised()) break;
        while (splashApi.PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // Something else destroyed the window; the objects go with this scope.
            if (msg.message == WM_QUIT) return;
            splashApi.TranslateMessage(&msg);
            splashApi.DispatchMessageW(&msg);
        }
        std::this_thread::sleep_for(kSplashLoopSleep);
    }
    splashApi.ShowWindow(hwnd, SW_HIDE);
    splashApi.DestroyWindow(hwnd);
    // The WM_QUIT that DestroyWindow causes is never read; `objs` releases the drawing objects.
}

}  // namespace

void postSplashProgress(std::uintptr_t hwnd) {
    splashApi.PostMessageW(reinterpret_cast<HWND>(hwnd), kWmSplashProgress, 0, 0);
}

void startSplash(SplashUI* splash, std::span<const std::uint8_t> jpeg,
                 std::chrono::milliseconds readyWait) {
    setGlobalSplash(splash);
    // Detached: nothing waits for the thread, and it must not hold the process open.
    try {
        std::thread(windowThread, splash, jpeg).detach();
    } catch (const std::system_error&) {
        return;  // no window: updates are only recorded
    }
    splash->readyCh.waitFor(readyWait);
}

SplashUI* initSplash() {
    auto* splash = new SplashUI();  // lives until the process ends
    startSplash(splash, splashBackgroundJpeg(), kSplashReadyWait);
    return splash;
}

}  // namespace kestrova
