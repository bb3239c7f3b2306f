/*
 * Implements file work for Linux on plain descriptors. A File owns one descriptor, with -1 for
 * none: openFile fills it in, and close or the destructor gives it back. Failures return an error
 * built from errno and the path, and opening, reading and writing start again when a signal
 * interrupts them. For a replacement meant to survive a crash, the caller flushes the new file
 * first, then the rename runs, then the directory is synced. A RenameHold carries just a path
 * here, so it locks nothing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/platform.h"
#include "files/file_io.h"

namespace kestrova {

// The source is left at -1, so its destructor closes nothing and the descriptor keeps one owner.
File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        (void)close();
        // Taken over only after close(), or the old descriptor would leak; an error from that
        // close is dropped.
        handle_ = std::exchange(other.handle_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

File::~File() {
    (void)close();
}

bool File::isOpen() const {
    return handle_ >= 0;
}

// May return fewer bytes than asked; 0 for a non-empty buffer means end of file.
Result<std::size_t> File::read(std::span<char> buf) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(handle_), buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(osError("read", path_, errno));
    }
}

Status File::write(std::span<const char> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(osError("write", path_, errno));
        }
        // The kernel may take only part: of 10 bytes with 4 accepted, the next round sends the
        // last 6.
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Leaves the file position alone. Data and offset advance together: 100 bytes at 4096 with 60
// accepted continue with 40 at 4156. Linux ignores the offset on a descriptor opened with
// O_APPEND.
Status File::writeAt(std::span<const char> data, std::int64_t offset) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(static_cast<int>(handle_), data.data(), data.size(),
                                   static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(osError("write", path_, errno));
        }
        data = data.subspan(static_cast<std::size_t>(n));
        offset += n;
    }
    return {};
}

Status File::setLength(std::int64_t length) {
    if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(length)) != 0) {
        return std::unexpected(osError("truncate", path_, errno));
    }
    return {};
}

Status File::flush() {
    if (handle_ < 0) return {};
    if (::fsync(static_cast<int>(handle_)) != 0) {
        return std::unexpected(osError("flush", path_, errno));
    }
    return {};
}

// Starts write-out of the range without waiting for it. This is a hint whose result is ignored;
// durability still needs flush().
void File::writeBehind(std::int64_t offset, std::int64_t length) {
    if (handle_ < 0) return;
    (void)::sync_file_range(static_cast<int>(handle_), static_cast<off_t>(offset),
                            static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

Status File::setReadOnly() {
    struct stat st {};
    const int fd = static_cast<int>(handle_);
    // The mask drops the three write bits, so 0644 becomes 0444 and 0755 becomes 0555. This
    // descriptor can still write afterwards.
    if (::fstat(fd, &st) != 0 || ::fchmod(fd, st.st_mode & 07555) != 0) {
        return std::unexpected(osError("chmod", path_, errno));
    }
    return {};
}

Status File::close() {
    if (handle_ < 0) return {};
    // Cleared before the call, so a second close() or the destructor cannot close a number the
    // system has since reused.
    const int fd = static_cast<int>(std::exchange(handle_, -1));
    // The descriptor is gone even when close reports an error; never retry it.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(osError("close", path_, errno));
    return {};
}

Result<File> openFile(std::string_view path, OpenMode mode, unsigned perm) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case OpenMode::Read:
            flags |= O_RDONLY;
            break;
        case OpenMode::WriteTruncate:
            flags |= O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case OpenMode::ReadWriteTruncate:
            flags |= O_RDWR | O_CREAT | O_TRUNC;
            break;
        case OpenMode::WriteExisting:
            flags |= O_WRONLY;
            break;
        case OpenMode::Append:
            flags |= O_WRONLY | O_APPEND | O_CREAT;
            break;
    }
    const std::string p(path);
    int fd;
    do {
        // The permissions count only when the file is created, and the umask trims them: 0666
        // under umask 022 gives 0644.
        fd = ::open(p.c_str(), flags, static_cast<mode_t>(perm & 07777));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(osError("open", path, errno));
    File f;
    f.handle_ = fd;
    f.path_ = p;
    return f;
}

Status removeFile(std::string_view path) {
    if (::unlink(std::string(path).c_str()) != 0) {
        return std::unexpected(osError("remove", path, errno));
    }
    return {};
}

// Replaces an existing target; the wait is unused because rename() does not wait for other
// holders.
Status renameFile(std::string_view from, std::string_view to, HoldWait) {
    if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) {
        return std::unexpected(osError("rename", std::string(from) + " " + std::string(to), errno));
    }
    return {};
}

Status syncDirectory(std::string_view directory) {
    const std::string d(directory.empty() ? "." : std::string(directory));
    const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(osError("open", d, errno));
    const int rc = ::fsync(fd);
    // Saved now because the close below may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(osError("flush", d, err));
    return {};
}

Status replaceFile(std::string_view from, std::string_view to) {
    return renameFile(from, to);
}

Status replaceFileDurably(std::string_view from, std::string_view to) {
    // An error after this point comes from the directory sync, when the target has already been
    // replaced.
    if (auto renamed = replaceFile(from, to); !renamed) return renamed;
    const std::string target(to);
    // "a/b/c.txt" syncs "a/b", while a bare "c.txt" syncs the current directory.
    const size_t slash = target.find_last_of('/');
    return syncDirectory(slash == std::string::npos ? "." : target.substr(0, slash));
}

RenameHold::RenameHold(RenameHold&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

RenameHold& RenameHold::operator=(RenameHold&& other) noexcept {
    if (this != &other) {
        handle_ = std::exchange(other.handle_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

RenameHold::~RenameHold() = default;

// Only checks that the path exists, following symbolic links; another process can still change the
// file before renameHeld.
Result<RenameHold> holdForRename(std::string_view path) {
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0) {
        return std::unexpected(osError("open", path, errno));
    }
    RenameHold held;
    held.path_ = std::string(path);
    return held;
}

Status renameHeld(RenameHold& held, std::string_view to) {
    return replaceFileDurably(held.path_, to);
}

Status replaceFileOnce(std::string_view from, std::string_view to) {
    // rename() replaces and never waits: the same as renameFile here.
    return renameFile(from, to);
}

// A match makes openTargetFile move the target aside and create it anew.
bool isLockedFileError(const Error& error) {
    return error.code == EACCES || error.code == EPERM || error.code == ETXTBSY;
}

bool isInUseError(const Error& error) {
    return error.code == ETXTBSY;
}

// Always false, so moveOverTarget reports a failed rename at once and leaves the target in place.
bool isHeldTargetError(const Error&) {
    return false;
}

}  // namespace kestrova
