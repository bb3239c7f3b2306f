// Linux has no splash window: the record works as it does when no window could be created,
// which lets the run sequence and the progress reporters run unchanged in native tests.
#include <atomic>

#include "splash/splash.h"
#include "splash/splash_posix.h"

namespace kestrova {

namespace {
std::atomic<long> gPosted{0};
}

void postSplashProgress(std::uintptr_t) {
    gPosted.fetch_add(1);
}
long postedSplashMessages() {
    return gPosted.load();
}

SplashUI* initSplash() {
    auto* splash = new SplashUI();  // lives until the process ends
    setGlobalSplash(splash);
    splash->readyCh.raise();
    return splash;
}

}  // namespace kestrova
