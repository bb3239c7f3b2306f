/*
 * Carries progress from the reporting threads to the splash window. A report is clamped and stored
 * under the lock, then a message is posted; painting takes both values back through the snapshot.
 * Once closed, later reports are dropped.
 */
#include "splash/splash.h"

#include <chrono>
#include <thread>

namespace kestrova {

namespace {
std::atomic<SplashUI*> gSplash{nullptr};

void sleepFor(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}
std::atomic<SplashPause> gClosePause{sleepFor};
}  // namespace

SplashPause setSplashClosePause(SplashPause pause) {
    return gClosePause.exchange(pause);
}

SplashUI* globalSplash() {
    return gSplash.load(std::memory_order_acquire);
}
void setGlobalSplash(SplashUI* splash) {
    // Pairs with the acquire load in globalSplash: a thread that sees the pointer also sees what
    // was written to the record before this call.
    gSplash.store(splash, std::memory_order_release);
}

void SplashUI::UpdateProgress(int percent, std::string_view status) {
    if (closed.load() == 1) return;
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    {
        std::lock_guard lock(mu);
        currentPct = percent;
        currentStatus.assign(status);
    }
    const std::uintptr_t hwnd = hwndMain.load();
    if (hwnd == 0) return;  // the first paint of a later window shows the stored values
    postSplashProgress(hwnd);
}

void SplashUI::Close() {
    // Only the call that turns 0 into 1 signals and pauses; a repeated or concurrent one returns
    // at once.
    std::uint32_t expected = 0;
    if (!closed.compare_exchange_strong(expected, 1)) return;
    quitCh.raise();
    // Gives the window thread time to hide the window before the caller ends the process.
    gClosePause.load()(std::chrono::milliseconds(60));
}

void UpdateProgress(SplashUI* splash, int percent, std::string_view status) {
    if (splash) splash->UpdateProgress(percent, status);
}

void Close(SplashUI* splash) {
    if (splash) splash->Close();
}

SplashSnapshot snapshotProgress(SplashUI& splash) {
    std::lock_guard lock(splash.mu);
    return {splash.currentPct, splash.currentStatus};
}

}  // namespace kestrova
