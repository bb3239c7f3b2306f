#include <windows.h>

#include <optional>

#include "base/system_library_windows.h"
#include "base/wide_windows.h"
#include "msgbox/msgbox.h"

namespace kestrova {

void showNativeError(std::string_view title, std::string_view text) {
    // Bound at run time from the system folder: user32 may be missing on a stripped-down
    // system, and the box is shown where nothing else may be in order.
    static constinit const LazyProc<decltype(&::MessageBoxW)> messageBox{L"user32.dll",
                                                                         "MessageBoxW"};
    const std::optional<std::wstring> wtitle = toWide(title);
    const std::optional<std::wstring> wtext = toWide(text);
    messageBox(nullptr, wtext ? wtext->c_str() : nullptr, wtitle ? wtitle->c_str() : nullptr,
               MB_OK | MB_ICONERROR);
}

}  // namespace kestrova
