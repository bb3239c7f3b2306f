/*
 * Implements the file helpers with POSIX calls. Questions about what a path leads to go through
 * stat, while entryKind, listDirectory and removeEntry look at the entry itself, so a tree walk
 * does not cross a symbolic link. Paths are copied into strings because the system calls need a
 * terminating zero, and failures become errors through osError.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/files.h"
#include "base/platform.h"

namespace kestrova {

namespace {

std::int64_t mtimeNanos(const struct stat& st) {
    // Widened before the multiplication, which would overflow a 32-bit time_t: 2 s and 5 ns give
    // 2000000005.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Link can come out only for data read without following links. Sockets, pipes and devices count
// as File.
EntryKind kindOf(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return EntryKind::Link;
    if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
    return EntryKind::File;
}

}  // namespace

bool fileExists(std::string_view path) {
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool isDirectory(std::string_view path) {
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status makeDirectory(std::string_view path) {
    // mkdir reports EEXIST for an existing directory as well; makeDirectories tells the cases
    // apart by asking isDirectory afterwards.
    if (::mkdir(std::string(path).c_str(), 0755) != 0) {
        // Something other than a directory is in the way.
        return std::unexpected(osError("mkdir", path, errno == EEXIST ? ENOTDIR : errno));
    }
    return {};
}

Result<EntryKind> entryKind(std::string_view path) {
    struct stat st {};
    if (::lstat(std::string(path).c_str(), &st) != 0) {
        // A file standing where a parent directory should be gives ENOTDIR, which is returned as
        // an error and not as Missing.
        if (errno == ENOENT) return EntryKind::Missing;
        return std::unexpected(osError("lstat", path, errno));
    }
    return kindOf(st);
}

Result<std::vector<DirEntry>> listDirectory(std::string_view path) {
    const std::string dir(path);
    const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return std::unexpected(osError("opendir", path, errno));
    std::vector<DirEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on failure; errno tells them apart only if
        // cleared before each call.
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e) {
            if (errno != 0) return std::unexpected(osError("readdir", path, errno));
            break;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // An entry that vanished since the listing is left out.
        if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        entries.push_back(DirEntry{std::string(name), kindOf(st), mtimeNanos(st)});
    }
    return entries;
}

Status removeEntry(std::string_view path) {
    const std::string p(path);
    struct stat st {};
    // Checked first because unlink's answer for a directory differs between systems. If lstat
    // fails, unlink below reports the reason.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return std::unexpected(osError("remove", path, EISDIR));
    }
    // unlink removes a symbolic link itself.
    if (::unlink(p.c_str()) != 0) return std::unexpected(osError("remove", path, errno));
    return {};
}

Status removeEmptyDirectory(std::string_view path) {
    if (::rmdir(std::string(path).c_str()) != 0) {
        return std::unexpected(osError("rmdir", path, errno));
    }
    return {};
}

bool sameFile(std::string_view a, std::string_view b) {
    struct stat sa {
    }, sb{};
    if (::stat(std::string(a).c_str(), &sa) != 0 || ::stat(std::string(b).c_str(), &sb) != 0) {
        return false;
    }
    // Inode numbers are unique within one device only, so both must match.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<std::int64_t> fileSize(std::string_view path) {
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0) {
        return std::unexpected(osError("stat", path, errno));
    }
    // The st_size of a directory says nothing about its contents, so it is refused.
    if (S_ISDIR(st.st_mode)) return std::unexpected(osError("stat", path, EISDIR));
    return static_cast<std::int64_t>(st.st_size);
}

}  // namespace kestrova
