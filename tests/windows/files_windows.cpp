/*
 * Creates a file with fixed content and then marks it read-only.
 */
#include <windows.h>

#include "base/wide_windows.h"
#include "test_support.h"

namespace kestrova::test {

void makeUnwritableButRemovable(const std::string& path) {
    writeFile(path, "left from an earlier run");
    // The attribute comes last because a read-only file refuses writes.
    if (const auto wide = toWide(path)) SetFileAttributesW(wide->c_str(), FILE_ATTRIBUTE_READONLY);
}

}  // namespace kestrova::test
