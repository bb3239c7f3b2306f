#include <windows.h>

#include "splash.h"

namespace kestrova {

void postSplashProgress(std::uintptr_t hwnd) {
    PostMessageW(reinterpret_cast<HWND>(hwnd), kWmSplashProgress, 0, 0);
}

SplashUI* initSplash() {
    // The window thread is not there yet: the record behaves as when no window could be
    // created (updates are recorded, nothing is posted).
    auto* splash = new SplashUI();
    setGlobalSplash(splash);
    splash->readyCh.raise();
    return splash;
}

}  // namespace kestrova
