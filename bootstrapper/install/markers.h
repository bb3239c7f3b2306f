#pragma once
#include <string_view>

namespace kestrova {

// Replaces a marker file's content (no line end, 0644); a failure is ignored.
void writeMarker(std::string_view path, std::string_view value);

}  // namespace kestrova
