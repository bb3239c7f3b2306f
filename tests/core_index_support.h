#pragma once
// The publisher's side of the member index, for tests: the text of an index, and the index of
// a zip file as the publisher describes it.
#include <string>
#include <string_view>

#include "base/error.h"
#include "install/core_index.h"

namespace kestrova::test {

// The index's text: names with bytes below 0x20, 0x7F and '%' as %XX.
std::string formatCoreIndex(const CoreIndex& index);

// Every member of the zip (read with openZip) with its raw stored name and central extra
// field, its record's length (local header, data, data descriptor) and its content's SHA-256.
// Archives with data in front of them are not handled.
Result<CoreIndex> coreIndexOfZip(std::string_view path);

}  // namespace kestrova::test
