/*
 * Answers from GetDiskFreeSpaceExW, after converting the path to a wide string.
 */
#include <windows.h>

#include "base/platform.h"
#include "base/wide_windows.h"
#include "install/free_space.h"

namespace kestrova {

Result<std::int64_t> freeDiskSpace(std::string_view dir) {
    const auto wide = toWide(dir);
    if (!wide) return std::unexpected(osError("GetDiskFreeSpaceEx", dir, ERROR_INVALID_NAME));
    ULARGE_INTEGER available{};
    // The first count is what the caller may use; the two nulls skip the volume's totals.
    if (!GetDiskFreeSpaceExW(wide->c_str(), &available, nullptr, nullptr)) {
        return std::unexpected(osError("GetDiskFreeSpaceEx", dir, GetLastError()));
    }
    return static_cast<std::int64_t>(available.QuadPart);
}

}  // namespace kestrova
