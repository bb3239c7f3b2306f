#pragma once
// The splash's state and its progress interface. Any thread may report progress; only the
// window thread draws. Updates store the values under `mu` and post WM_SPLASH_PROGRESS.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/signal.h"

namespace kestrova {

// WM_USER + 101.
inline constexpr unsigned kWmSplashProgress = 0x0400 + 101;
inline constexpr int kSplashWidth = 640;
inline constexpr int kSplashHeight = 360;
inline constexpr std::string_view kDefaultSplashStatus =
    "✦ Пробуждение Великого Кристалла Kestrova... ✦";

struct SplashUI {
    // Written once by the window thread, before the ready signal; read by any thread.
    std::atomic<std::uintptr_t> hwndMain{0};
    // Created, used and released on the window thread only.
    std::uintptr_t hFontBadge = 0;
    std::uintptr_t hFontTitle = 0;
    std::uintptr_t hFontNormal = 0;
    std::uintptr_t hFontBold = 0;
    std::uintptr_t bgDC = 0;
    std::uintptr_t bgBmp = 0;
    std::uintptr_t bgOldBmp = 0;
    OneShot readyCh;
    OneShot quitCh;
    std::atomic<std::uint32_t> closed{0};
    std::mutex mu;  // guards currentPct and currentStatus only
    int currentPct = 0;
    std::string currentStatus;
    std::int32_t width = kSplashWidth;
    std::int32_t height = kSplashHeight;

    void UpdateProgress(int percent, std::string_view status);
    void Close();
    // Draws the whole window for WM_PAINT; window thread only (Windows).
    void paintWindow(std::uintptr_t hwnd);
};

// Null-safe forms: a null record is no splash at all (the version query has none).
void UpdateProgress(SplashUI* splash, int percent, std::string_view status);
void Close(SplashUI* splash);

// The pause of the first Close (60 ms). Tests put a recorder in its place; returns the one
// it replaces.
using SplashPause = void (*)(std::chrono::milliseconds);
SplashPause setSplashClosePause(SplashPause pause);

// The process-wide splash; null until initSplash sets it, never reset.
SplashUI* globalSplash();
void setGlobalSplash(SplashUI* splash);

// Creates the record, registers it as the global splash and starts the window thread; returns
// when the window is up or after 2 s at most. The record is never freed.
SplashUI* initSplash();

// A percent and status copied together under `mu`, for painting.
struct SplashSnapshot {
    int percent;
    std::string status;
};
SplashSnapshot snapshotProgress(SplashUI& splash);

// Posts WM_SPLASH_PROGRESS to the window; the platform unit implements it.
void postSplashProgress(std::uintptr_t hwnd);

}  // namespace kestrova
