/*
 * Writes text to the standard output descriptor, looping because write may take just a part of it.
 */
#include <unistd.h>

#include <cerrno>

#include "base/console_platform.h"

namespace kestrova {

void writeStdout(std::string_view utf8) {
    while (!utf8.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, utf8.data(), utf8.size());
        // Interrupted by a signal before any byte went out: try again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        utf8.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace kestrova
