/*
 * Finds the program's executable through the /proc/self/exe link and resolves links with realpath,
 * reporting failures through osError with errno.
 */
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/platform.h"
#include "base/selfpath.h"

namespace kestrova {

Result<std::string> runningExecutablePath() {
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(osError("readlink", "/proc/self/exe", errno));
    // readlink writes no terminating null; its count alone gives the length.
    buf.resize(static_cast<size_t>(n));
    return buf;
}

Result<std::string> resolveLinks(std::string_view path) {
    const std::string p(path);
    // Given a null buffer, realpath allocates the result, which is copied and then freed.
    char* resolved = realpath(p.c_str(), nullptr);
    if (!resolved) return std::unexpected(osError("realpath", path, errno));
    std::string out(resolved);
    free(resolved);
    return out;
}

}  // namespace kestrova
