#pragma once
// Tiny archive writers for installation tests: a stored zip and a ustar tar.gz.
#include <string>
#include <utility>
#include <vector>

namespace kestrova::test {

using Members = std::vector<std::pair<std::string, std::string>>;  // name, content

// How every member's permissions are recorded.
enum class MemberPerms {
    Writable,      // Unix mode 0644
    UnixReadOnly,  // Unix mode 0444 (zip: made on Unix, the mode in the external attributes)
    DosReadOnly,   // zip: made on FAT with the DOS read-only attribute; tar: as UnixReadOnly
};

std::string makeZip(const Members& members, MemberPerms perms = MemberPerms::Writable);
std::string makeTarGz(const Members& members, MemberPerms perms = MemberPerms::Writable);

}  // namespace kestrova::test
