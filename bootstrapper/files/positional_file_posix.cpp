/*
 * Implements positional reads with pread on a descriptor owned by the shared handle, so copies of
 * a PositionalFile read through the same one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/platform.h"
#include "files/positional_file.h"

namespace kestrova {

struct PositionalFileHandle {
    int fd = -1;
    ~PositionalFileHandle() {
        if (fd >= 0) ::close(fd);
    }
};

Result<PositionalFile> openPositionalFile(std::string_view path) {
    const std::string p(path);
    auto h = std::make_shared<PositionalFileHandle>();
    // The handle owns the descriptor from here on, so the error returns below close it.
    h->fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (h->fd < 0) return std::unexpected(osError("open", path, errno));
    struct stat st {};
    if (::fstat(h->fd, &st) != 0) return std::unexpected(osError("stat", path, errno));
    // Opening a directory read-only succeeds, so it is refused here instead of at the first read.
    if (S_ISDIR(st.st_mode)) return std::unexpected(osError("read", path, EISDIR));
    return PositionalFile{std::move(h), p, static_cast<std::int64_t>(st.st_size)};
}

Result<size_t> readAt(const PositionalFile& file, std::int64_t offset, std::span<char> buf) {
    for (;;) {
        const ssize_t n = ::pread(file.handle->fd, buf.data(), buf.size(), offset);
        if (n >= 0) return static_cast<size_t>(n);
        // A signal that arrives before any byte was read is no failure; the same read is repeated.
        if (errno != EINTR) return std::unexpected(osError("read", file.path, errno));
    }
}

}  // namespace kestrova
