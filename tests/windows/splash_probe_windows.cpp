#include <windows.h>

#include "splash/splash.h"
#include "splash_support.h"

namespace kestrova::test {

// A message-only window of this thread: what is posted to it waits in this thread's queue.
SplashPostProbe::SplashPostProbe() {
    HWND hwnd = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    window_ = reinterpret_cast<std::uintptr_t>(hwnd);
    take();
}

SplashPostProbe::~SplashPostProbe() {
    take();
    if (window_) DestroyWindow(reinterpret_cast<HWND>(window_));
}

long SplashPostProbe::take() {
    long posted = 0;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, kWmSplashProgress, kWmSplashProgress, PM_REMOVE)) ++posted;
    return posted;
}

}  // namespace kestrova::test
