// Linux has no message box: the posix build records what the box would show, for the tests.
#include <mutex>
#include <utility>
#include <optional>
#include <vector>

#include "base/utf.h"
#include "msgbox/msgbox.h"
#include "msgbox/msgbox_posix.h"

namespace kestrova {

namespace {
std::mutex gMu;
std::vector<ShownBox> gBoxes;
}  // namespace

void showNativeError(std::string_view title, std::string_view text) {
    // The same conversion the Windows box makes: a text that cannot be converted is absent.
    ShownBox box;
    if (utf8ToUtf16(title)) box.title = std::string(title);
    if (utf8ToUtf16(text)) box.text = std::string(text);
    std::lock_guard lock(gMu);
    gBoxes.push_back(std::move(box));
}

std::vector<ShownBox> takeShownBoxes() {
    std::lock_guard lock(gMu);
    return std::exchange(gBoxes, {});
}

}  // namespace kestrova
