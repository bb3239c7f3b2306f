#pragma once
// Small files of our own (markers, records, lists): read whole with a cap, and written so that
// a crash leaves the old content or the new one, never a part.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrova {

// The whole file; nothing when it cannot be opened or read, or holds more than `limit` bytes
// (then it is not one of ours).
std::optional<std::string> readSmallFile(std::string_view path, std::size_t limit);

// A temporary file beside `path` ("<path>.tmp"), flushed, then renamed over it
// (replaceFileDurably: the data is on the disk before the rename that makes it count).
Status writeFileDurably(std::string_view path, std::string_view content, unsigned mode);

}  // namespace kestrova
