/*
 * Makes symbolic and hard links for tests; false means failure, such as a link name already taken.
 */
#include <unistd.h>

#include "link_support.h"

namespace kestrova::test {

// The target need not exist, and the unnamed flag has no effect.
bool makeSymlink(const std::string& target, const std::string& link, bool) {
    return ::symlink(target.c_str(), link.c_str()) == 0;
}

bool makeHardLink(const std::string& target, const std::string& link) {
    return ::link(target.c_str(), link.c_str()) == 0;
}

}  // namespace kestrova::test
