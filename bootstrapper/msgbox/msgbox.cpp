#include "msgbox/msgbox.h"

#include <string>

#include "base/console.h"

namespace kestrova {

void showErrorMessage(std::string_view title, std::string_view text, std::string_view boxFooter) {
    std::string line = "[";
    line += title;
    line += "] ";
    line += text;
    line += '\n';
    consoleWrite(line);
    if (boxFooter.empty()) {
        showNativeError(title, text);
    } else {
        showNativeError(title, std::string(text) + "\n\n" + std::string(boxFooter));
    }
}

}  // namespace kestrova
