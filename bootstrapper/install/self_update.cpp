#include "install/self_update.h"

namespace kestrova {

// Not built yet: both steps leave the running build as it is, which is also what they do on
// any failure.
void ensureBootstrapperInstalled(std::string_view) {}
void ensureBootstrapperSelfUpdate(std::string_view, SplashUI*, const std::vector<std::string>&) {}

}  // namespace kestrova
