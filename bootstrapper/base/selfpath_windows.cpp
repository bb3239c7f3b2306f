/*
 * Finds the executable's path and resolves links through Win32, retrying with a larger buffer
 * until the answer fits. Results go back as UTF-8.
 */
#include <windows.h>

#include <string>

#include "base/handle_windows.h"
#include "base/platform.h"
#include "base/selfpath.h"
#include "base/wide_windows.h"

namespace kestrova {

Result<std::string> runningExecutablePath() {
    // The buffer grows until the whole path fits: profile paths can pass MAX_PATH.
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            return std::unexpected(
                osError("GetModuleFileName", "", static_cast<long>(GetLastError())));
        // A path that does not fit is cut and n equals the buffer size, so only a smaller n means
        // success.
        if (n < buf.size()) {
            buf.resize(n);
            return fromWide(buf);
        }
        // Doubling from 260 passes this limit at 33280; if that is still too small, the loop gives
        // up.
        if (buf.size() >= 32768) return std::unexpected(makeError("executable path too long"));
        buf.resize(buf.size() * 2);
    }
}

// Works for folders too: FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open them. The path must
// exist.
Result<std::string> resolveLinks(std::string_view path) {
    const auto wpath = toWidePath(path);
    if (!wpath) return std::unexpected(makeError("invalid path", ErrorKind::Invalid));
    // Opening the file follows every link and junction; the handle then knows the final path.
    UniqueHandle file(CreateFileW(wpath->c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid())
        return std::unexpected(osError("open", path, static_cast<long>(GetLastError())));
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetFinalPathNameByHandleW(file.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0)
            return std::unexpected(
                osError("GetFinalPathNameByHandle", path, static_cast<long>(GetLastError())));
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        // Unlike GetModuleFileNameW, this call returns the size it needs, so one retry is normally
        // enough.
        buf.resize(n + 1);
    }
    // "\\?\C:\x" is "C:\x"; "\\?\UNC\server\share" is "\\server\share".
    if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        // The longer prefix is tested first, since it also begins with the shorter one, which
        // would leave "UNC\server\share".
        buf = L"\\\\" + buf.substr(8);
    } else if (buf.rfind(L"\\\\?\\", 0) == 0) {
        buf = buf.substr(4);
    }
    return fromWide(buf);
}

}  // namespace kestrova
