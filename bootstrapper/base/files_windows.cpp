#include <windows.h>

#include <cstring>
#include <expected>
#include <optional>

#include "base/files.h"
#include "base/handle_windows.h"
#include "base/platform.h"
#include "base/wide_windows.h"

namespace kestrova {

namespace {

// A path that is not valid UTF-8 cannot name a file.
Error badPath(std::string_view op, std::string_view path) {
    return osError(op, path, ERROR_INVALID_NAME);
}

std::int64_t unixNanosOf(const FILETIME& ft) {
    const std::int64_t ticks =
        (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // FILETIME counts 100 ns steps since 1601-01-01.
    return (ticks - 116444736000000000LL) * 100;
}

EntryKind kindOf(DWORD attrs) {
    // Any reparse point counts as a link, whatever its tag: a junction, a symbolic link, a
    // mount point all lead somewhere else.
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Directory;
    return EntryKind::File;
}

bool isMissing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Opens the file or directory for its attributes only, links followed.
UniqueHandle openForQuery(const std::wstring& wpath) {
    return UniqueHandle(CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

struct FileIdentity {
    std::uint64_t volume = 0;
    BYTE id[16] = {};
    bool operator==(const FileIdentity&) const = default;
};

bool identityOf(HANDLE h, FileIdentity& out) {
    // The 128-bit id (Windows 8 and later) is unique on ReFS too; Windows 7 refuses the class
    // and has the 64-bit index, unique on NTFS and FAT.
    // FILE_ID_INFO, which the headers declare for Windows 8 builds only.
    struct {
        ULONGLONG volumeSerialNumber;
        BYTE fileId[16];
    } idInfo{};
    constexpr auto kFileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
    if (GetFileInformationByHandleEx(h, kFileIdInfo, &idInfo, sizeof idInfo)) {
        out.volume = idInfo.volumeSerialNumber;
        memcpy(out.id, idInfo.fileId, sizeof out.id);
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return false;
    out.volume = info.dwVolumeSerialNumber;
    const std::uint64_t index =
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    memcpy(out.id, &index, sizeof index);
    return true;
}

// What a path names, links followed.
struct Followed {
    DWORD attributes = 0;
    std::int64_t size = 0;
};

// Asked by name first: a handle costs far more (a scanner looks at every open, under Wine an
// open is a hundred times the query, and the start and the commit ask for every file of the
// core), and only a link needs one, since a link describes itself by name. The error is the
// system's code.
std::expected<Followed, DWORD> followed(const std::wstring& wpath) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &data)) {
        return std::unexpected(GetLastError());
    }
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return Followed{data.dwFileAttributes,
                        (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow};
    }
    const UniqueHandle h = openForQuery(wpath);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h.valid() || !GetFileInformationByHandle(h.get(), &info)) {
        return std::unexpected(GetLastError());
    }
    return Followed{info.dwFileAttributes,
                    (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
}

std::optional<DWORD> followedAttributes(std::string_view path) {
    const auto wpath = toWidePath(path);
    if (!wpath) return std::nullopt;
    const auto found = followed(*wpath);
    if (!found) return std::nullopt;
    return found->attributes;
}

}  // namespace

bool fileExists(std::string_view path) {
    const auto attrs = followedAttributes(path);
    return attrs && !(*attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool isDirectory(std::string_view path) {
    const auto attrs = followedAttributes(path);
    return attrs && (*attrs & FILE_ATTRIBUTE_DIRECTORY);
}

Status makeDirectory(std::string_view path) {
    const auto wpath = toWidePath(path);
    if (!wpath) return std::unexpected(badPath("mkdir", path));
    if (!CreateDirectoryW(wpath->c_str(), nullptr)) {
        const DWORD code = GetLastError();
        // Something other than a directory is in the way.
        return std::unexpected(
            osError("mkdir", path, code == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : code));
    }
    return {};
}

Result<EntryKind> entryKind(std::string_view path) {
    const auto wpath = toWidePath(path);
    if (!wpath) return std::unexpected(badPath("stat", path));
    const DWORD attrs = GetFileAttributesW(wpath->c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (isMissing(code)) return EntryKind::Missing;
        return std::unexpected(osError("stat", path, static_cast<long>(code)));
    }
    return kindOf(attrs);
}

Result<std::vector<DirEntry>> listDirectory(std::string_view path) {
    auto wpath = toWidePath(path);
    if (!wpath) return std::unexpected(badPath("list", path));
    if (!wpath->empty() && wpath->back() != L'\\' && wpath->back() != L'/') *wpath += L'\\';
    *wpath += L'*';
    WIN32_FIND_DATAW data{};
    // The basic level leaves out the 8.3 names; both it and the large fetch are Windows 7's.
    const HANDLE find = FindFirstFileExW(wpath->c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    std::vector<DirEntry> entries;
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return entries;  // no entry at all, as in a drive root
        return std::unexpected(osError("list", path, static_cast<long>(code)));
    }
    struct FindCloser {
        HANDLE h;
        ~FindCloser() { FindClose(h); }
    } closer{find};
    do {
        const std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        entries.push_back(DirEntry{fromWide(name), kindOf(data.dwFileAttributes),
                                   unixNanosOf(data.ftLastWriteTime)});
    } while (FindNextFileW(find, &data));
    const DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_FILES)
        return std::unexpected(osError("list", path, static_cast<long>(code)));
    return entries;
}

Status removeEntry(std::string_view path) {
    const auto wpath = toWidePath(path);
    if (!wpath) return std::unexpected(badPath("remove", path));
    const DWORD attrs = GetFileAttributesW(wpath->c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        return std::unexpected(osError("remove", path, static_cast<long>(GetLastError())));
    }
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        // The reparse point itself is opened and marked for deletion: this removes a junction
        // or a directory or file symbolic link, never what it points to. (Wine's DeleteFileW
        // removes the target of a host link.)
        const UniqueHandle link(CreateFileW(
            wpath->c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!link.valid()) {
            return std::unexpected(osError("remove", path, static_cast<long>(GetLastError())));
        }
        // Wine ignores the flag for host links and opens the target: then nothing is removed.
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(link.get(), &info) ||
            !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            return std::unexpected(osError("remove", path, ERROR_NOT_A_REPARSE_POINT));
        }
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        if (!SetFileInformationByHandle(link.get(), FileDispositionInfo, &disposition,
                                        sizeof disposition)) {
            return std::unexpected(osError("remove", path, static_cast<long>(GetLastError())));
        }
        return {};
    }
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        // A real directory is not ours to remove here.
        return std::unexpected(osError("remove", path, ERROR_ACCESS_DENIED));
    }
    if (DeleteFileW(wpath->c_str())) return {};
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED && (attrs & FILE_ATTRIBUTE_READONLY) &&
        SetFileAttributesW(wpath->c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        // A read-only file is refused as it is.
        if (DeleteFileW(wpath->c_str())) return {};
        code = GetLastError();
    }
    return std::unexpected(osError("remove", path, static_cast<long>(code)));
}

Status removeEmptyDirectory(std::string_view path) {
    const auto wpath = toWidePath(path);
    if (!wpath) return std::unexpected(badPath("rmdir", path));
    if (!RemoveDirectoryW(wpath->c_str())) {
        return std::unexpected(osError("rmdir", path, static_cast<long>(GetLastError())));
    }
    return {};
}

bool sameFile(std::string_view a, std::string_view b) {
    const auto wa = toWidePath(a);
    const auto wb = toWidePath(b);
    if (!wa || !wb) return false;
    const UniqueHandle ha = openForQuery(*wa);
    const UniqueHandle hb = openForQuery(*wb);
    if (!ha.valid() || !hb.valid()) return false;
    FileIdentity ia, ib;
    return identityOf(ha.get(), ia) && identityOf(hb.get(), ib) && ia == ib;
}

Result<std::int64_t> fileSize(std::string_view path) {
    const auto wpath = toWidePath(path);
    if (!wpath) return std::unexpected(badPath("stat", path));
    const auto found = followed(*wpath);
    if (!found) return std::unexpected(osError("stat", path, static_cast<long>(found.error())));
    if (found->attributes & FILE_ATTRIBUTE_DIRECTORY) {
        return std::unexpected(osError("stat", path, ERROR_ACCESS_DENIED));
    }
    return found->size;
}

}  // namespace kestrova
