#pragma once
// Links for the tests that check that walks and file identity see through or stop at them.
#include <string>

namespace kestrova::test {

// Makes `link` a symbolic link to `target` (a directory link when `directory`). False when
// the system refuses (Windows without the privilege or developer mode); the test then skips.
bool makeSymlink(const std::string& target, const std::string& link, bool directory);

// Makes `link` a second name of the file `target`.
bool makeHardLink(const std::string& target, const std::string& link);

}  // namespace kestrova::test
