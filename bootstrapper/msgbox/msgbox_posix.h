#pragma once
// Test access to the boxes the posix build would have shown. A field that could not be
// converted for MessageBoxW is empty (nullopt), as the null pointer the box would get.
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

struct ShownBox {
    std::optional<std::string> title;
    std::optional<std::string> text;
};
std::vector<ShownBox> takeShownBoxes();

}  // namespace kestrova
