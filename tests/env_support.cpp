/*
 * Changes an environment variable for one scope; a variable that was empty before is removed again
 * at the end.
 */
#include "env_support.h"

#include "base/platform.h"

namespace kestrova::test {

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    const std::string old = getEnv(name);
    if (!old.empty()) old_ = old;
    setEnvVar(name, value);
}

ScopedEnv::~ScopedEnv() {
    setEnvVar(name_, old_);
}

}  // namespace kestrova::test
