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

// A ustar entry of any type; the data follows the header as given.
struct TarEntry {
    std::string name;
    std::string data;
    char type = '0';
    std::string link;
    unsigned mode = 0644;
};
std::string makeTar(const std::vector<TarEntry>& entries);  // without the end blocks
std::string tarEnd();                                       // the two zero blocks
// One PAX record, "<length> key=value\n".
std::string paxRecord(const std::string& key, const std::string& value);
// One gzip member; level 0 stores the data in the clear, so that a byte of it can be changed.
std::string gzip(const std::string& data, int level = 1);

}  // namespace kestrova::test
