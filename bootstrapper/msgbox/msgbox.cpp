#include "msgbox/msgbox.h"

#include <string>

#include "base/console.h"

namespace kestrova {

void showErrorMessage(std::string_view title, std::string_view text) {
    std::string line = "[";
    line += title;
    line += "] ";
    line += text;
    line += '\n';
    consoleWrite(line);
    showNativeError(title, text);
}

}  // namespace kestrova
