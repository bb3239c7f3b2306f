#pragma once
// The window thread's entry for programs that bring up a splash of their own (the splash test
// program): initSplash is startSplash on a fresh record with the built-in background.
#include <chrono>
#include <cstdint>
#include <span>

#include "splash/splash.h"

namespace kestrova {

inline constexpr std::chrono::milliseconds kSplashReadyWait{2000};
inline constexpr std::chrono::milliseconds kSplashLoopSleep{12};
inline constexpr wchar_t kSplashClassName[] = L"KestrovaSplashWindow";
inline constexpr wchar_t kSplashTitle[] = L"Kestrova Client";

// Makes `splash` the global splash instance, starts its window thread with `jpeg` as the
// background (empty: the plain fill) and waits for the ready signal, `readyWait` at most.
// The thread keeps `splash` and `jpeg` for its whole life: both must outlive it.
void startSplash(SplashUI* splash, std::span<const std::uint8_t> jpeg,
                 std::chrono::milliseconds readyWait);

}  // namespace kestrova
