/*
 * Changes this process's environment: nullopt removes a variable, while an empty string leaves it
 * set but empty.
 */
#include <cstdlib>

#include "env_support.h"

namespace kestrova::test {

void setEnvVar(const char* name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

bool runsUnderWine() {
    return false;
}

}  // namespace kestrova::test
