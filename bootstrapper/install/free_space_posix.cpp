/*
 * Answers from statvfs, turning a failure into an error built from errno.
 */
#include <sys/statvfs.h>

#include <cerrno>
#include <string>

#include "base/platform.h"
#include "install/free_space.h"

namespace kestrova {

Result<std::int64_t> freeDiskSpace(std::string_view dir) {
    struct statvfs st {};
    if (::statvfs(std::string(dir).c_str(), &st) != 0) {
        return std::unexpected(osError("statvfs", dir, errno));
    }
    // f_bavail counts units of f_frsize; widening both first avoids a 32-bit product overflowing.
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

}  // namespace kestrova
