/*
 * Plants a dangling symlink: writing through it fails, even for root, while unlinking it works.
 */
#include <unistd.h>

#include "test_support.h"

namespace kestrova::test {

void makeUnwritableButRemovable(const std::string& path) {
    (void)::symlink("/nonexistent-kestrova-dir/file", path.c_str());
}

}  // namespace kestrova::test
