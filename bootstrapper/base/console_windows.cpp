/*
 * Writes text to standard output in one of two ways: as UTF-16 through WriteConsoleW when the
 * handle is a console, otherwise as the unchanged UTF-8 bytes through WriteFile.
 */
#include <windows.h>

#include "base/console_platform.h"
#include "base/utf.h"

namespace kestrova {

void writeStdout(std::string_view utf8) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    // A process without a standard output gets null here, and the text is dropped.
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD mode;
    // Fails for a file or pipe, which sends the text on to the byte loop below.
    if (GetConsoleMode(out, &mode)) {
        // A console shows Cyrillic and box drawing whatever its code page when given UTF-16.
        const std::u16string w = utf16FromUtf8Lossy(utf8);
        const wchar_t* p = reinterpret_cast<const wchar_t*>(w.data());
        size_t left = w.size();
        while (left) {
            DWORD written = 0;
            const DWORD chunk = left > 8192 ? 8192 : static_cast<DWORD>(left);
            if (!WriteConsoleW(out, p, chunk, &written, nullptr) || written == 0) return;
            p += written;
            left -= written;
        }
        return;
    }
    while (!utf8.empty()) {
        DWORD written = 0;
        // The count is a DWORD, so the size is capped before the cast could cut it.
        const DWORD chunk = utf8.size() > (1u << 20) ? (1u << 20) : static_cast<DWORD>(utf8.size());
        if (!WriteFile(out, utf8.data(), chunk, &written, nullptr) || written == 0) return;
        utf8.remove_prefix(written);
    }
}

}  // namespace kestrova
