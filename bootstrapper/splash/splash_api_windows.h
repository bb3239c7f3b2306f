#pragma once
// The Win32 functions of the splash, each bound by name to the library it comes from (see
// LazyProc). A function that cannot be found does nothing and returns zero, so the splash fails
// silently as the rest of it does.
#include <windows.h>

#include "base/system_library_windows.h"

namespace kestrova {

#define KESTROVA_SPLASH_PROC(library, fn) \
    LazyProc<decltype(&::fn)> fn {        \
        library, #fn                      \
    }

struct SplashApi {
    // user32.dll
    KESTROVA_SPLASH_PROC(L"user32.dll", RegisterClassExW);
    KESTROVA_SPLASH_PROC(L"user32.dll", CreateWindowExW);
    KESTROVA_SPLASH_PROC(L"user32.dll", DefWindowProcW);
    KESTROVA_SPLASH_PROC(L"user32.dll", ShowWindow);
    KESTROVA_SPLASH_PROC(L"user32.dll", UpdateWindow);
    KESTROVA_SPLASH_PROC(L"user32.dll", DestroyWindow);
    KESTROVA_SPLASH_PROC(L"user32.dll", PostMessageW);
    KESTROVA_SPLASH_PROC(L"user32.dll", PeekMessageW);
    KESTROVA_SPLASH_PROC(L"user32.dll", TranslateMessage);
    KESTROVA_SPLASH_PROC(L"user32.dll", DispatchMessageW);
    KESTROVA_SPLASH_PROC(L"user32.dll", GetSystemMetrics);
    KESTROVA_SPLASH_PROC(L"user32.dll", PostQuitMessage);
    KESTROVA_SPLASH_PROC(L"user32.dll", BeginPaint);
    KESTROVA_SPLASH_PROC(L"user32.dll", EndPaint);
    KESTROVA_SPLASH_PROC(L"user32.dll", InvalidateRect);
    KESTROVA_SPLASH_PROC(L"user32.dll", DrawTextW);
    KESTROVA_SPLASH_PROC(L"user32.dll", SetWindowPos);
    KESTROVA_SPLASH_PROC(L"user32.dll", GetDC);
    KESTROVA_SPLASH_PROC(L"user32.dll", ReleaseDC);
    // gdi32.dll
    KESTROVA_SPLASH_PROC(L"gdi32.dll", CreateSolidBrush);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", CreatePen);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", SelectObject);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", DeleteObject);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", SetBkMode);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", SetTextColor);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", CreateFontW);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", StretchDIBits);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", RoundRect);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", CreateCompatibleDC);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", CreateCompatibleBitmap);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", BitBlt);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", DeleteDC);
    // kernel32.dll
    KESTROVA_SPLASH_PROC(L"kernel32.dll", GetModuleHandleW);
};

#undef KESTROVA_SPLASH_PROC

// Bound when the program starts (constant initialisation: no code runs before main).
inline constinit const SplashApi splashApi{};

}  // namespace kestrova
