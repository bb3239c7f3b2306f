#pragma once
// A source of bytes: fills up to buf.size() bytes and returns how many; 0 means the end.
#include <cstddef>
#include <functional>
#include <span>

#include "base/error.h"

namespace kestrova {

using ReadFn = std::function<Result<size_t>(std::span<char> buf)>;

}  // namespace kestrova
