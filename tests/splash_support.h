#pragma once
// Sees the progress messages the splash posts: a window of the calling thread to give
// `hwndMain` (posix: a made-up handle), and the count of posts since the last look.
#include <cstdint>

namespace kestrova::test {

class SplashPostProbe {
  public:
    SplashPostProbe();
    ~SplashPostProbe();
    SplashPostProbe(const SplashPostProbe&) = delete;
    SplashPostProbe& operator=(const SplashPostProbe&) = delete;
    std::uintptr_t window() const { return window_; }
    // WM_SPLASH_PROGRESS messages posted since the last call, to the window or to the thread
    // (a post to handle 0 reaches the thread's own queue on Windows).
    long take();

  private:
    std::uintptr_t window_ = 0;
    long seen_ = 0;
};

}  // namespace kestrova::test
