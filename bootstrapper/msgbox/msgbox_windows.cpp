#include <windows.h>

#include <optional>

#include "base/wide_windows.h"
#include "msgbox/msgbox.h"

namespace kestrova {

void showNativeError(std::string_view title, std::string_view text) {
    // Looked up at each call: user32 may be missing on a stripped-down system.
    HMODULE user32 = LoadLibraryW(L"user32.dll");
    if (!user32) return;
    using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
    auto messageBox = reinterpret_cast<MessageBoxWFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW")));
    if (messageBox) {
        const std::optional<std::wstring> wtitle = toWide(title);
        const std::optional<std::wstring> wtext = toWide(text);
        messageBox(nullptr, wtext ? wtext->c_str() : nullptr, wtitle ? wtitle->c_str() : nullptr,
                   MB_OK | MB_ICONERROR);
    }
    FreeLibrary(user32);
}

}  // namespace kestrova
