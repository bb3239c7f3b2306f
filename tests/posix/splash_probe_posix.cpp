#include "splash/splash_posix.h"
#include "splash_support.h"

namespace kestrova::test {

// Linux has no window; any non-zero handle is a window to the splash state.
SplashPostProbe::SplashPostProbe() : window_(0x5151), seen_(postedSplashMessages()) {}
SplashPostProbe::~SplashPostProbe() = default;

long SplashPostProbe::take() {
    const long now = postedSplashMessages();
    const long posted = now - seen_;
    seen_ = now;
    return posted;
}

}  // namespace kestrova::test
