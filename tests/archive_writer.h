#pragma once
// Tiny archive writers for installation tests: a stored zip and a ustar tar.gz.
#include <string>
#include <utility>
#include <vector>

namespace kestrova::test {

using Members = std::vector<std::pair<std::string, std::string>>;  // name, content

std::string makeZip(const Members& members);
std::string makeTarGz(const Members& members);

}  // namespace kestrova::test
