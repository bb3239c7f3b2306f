#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/platform.h"
#include "base/wide_windows.h"
#include "files/file_io.h"
#include "files/file_retry.h"
#include "files/rename_refusal.h"

namespace kestrova {

namespace {

HANDLE asHandle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

constexpr std::intptr_t kClosed = -1;  // INVALID_HANDLE_VALUE

// A path that is not valid UTF-8 cannot name a file.
Error badPath(std::string_view op, std::string_view path) {
    return osError(op, path, ERROR_INVALID_NAME);
}

// Single Win32 calls move at most this many bytes.
constexpr DWORD kMaxChunk = 1u << 30;

// Clears the read-only mark of a file that carries it; false when it carries none or keeps it.
bool clearReadOnly(const std::wstring& path) {
    const DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
           SetFileAttributesW(path.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
}

}  // namespace

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        (void)close();
        handle_ = std::exchange(other.handle_, kClosed);
        path_ = std::move(other.path_);
    }
    return *this;
}

File::~File() {
    (void)close();
}

bool File::isOpen() const {
    return handle_ != kClosed;
}

Result<std::size_t> File::read(std::span<char> buf) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), kMaxChunk));
    if (!ReadFile(asHandle(handle_), buf.data(), want, &got, nullptr)) {
        const DWORD code = GetLastError();
        if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
        return std::unexpected(osError("read", path_, static_cast<long>(code)));
    }
    return got;
}

Status File::write(std::span<const char> data) {
    while (!data.empty()) {
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), kMaxChunk));
        if (!WriteFile(asHandle(handle_), data.data(), want, &put, nullptr)) {
            return std::unexpected(osError("write", path_, static_cast<long>(GetLastError())));
        }
        data = data.subspan(put);
    }
    return {};
}

Status File::writeAt(std::span<const char> data, std::int64_t offset) {
    // On a synchronous handle an OVERLAPPED offset makes the write positional; it also moves
    // the handle's file pointer, which no user of writeAt relies on.
    while (!data.empty()) {
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
        ov.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), kMaxChunk));
        if (!WriteFile(asHandle(handle_), data.data(), want, &put, &ov)) {
            return std::unexpected(osError("write", path_, static_cast<long>(GetLastError())));
        }
        data = data.subspan(put);
        offset += put;
    }
    return {};
}

Status File::setLength(std::int64_t length) {
    // Without the sparse mark NTFS zero-fills up to a far write, synchronously. File systems
    // without sparse files refuse the mark; the length still works there.
    DWORD returned = 0;
    (void)DeviceIoControl(asHandle(handle_), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned,
                          nullptr);
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = length;
    if (!SetFileInformationByHandle(asHandle(handle_), FileEndOfFileInfo, &info, sizeof info)) {
        return std::unexpected(osError("truncate", path_, static_cast<long>(GetLastError())));
    }
    return {};
}

Status File::flush() {
    if (handle_ == kClosed) return {};
    if (!FlushFileBuffers(asHandle(handle_))) {
        return std::unexpected(osError("flush", path_, static_cast<long>(GetLastError())));
    }
    return {};
}

void File::writeBehind(std::int64_t, std::int64_t) {}

Status File::setReadOnly() {
    // Set through a handle opened for writing only, which may not read the attributes back:
    // the file was created with none of its own, and the system gave it the archive mark.
    // Zero times leave the times alone.
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
    if (!SetFileInformationByHandle(asHandle(handle_), FileBasicInfo, &basic, sizeof basic)) {
        return std::unexpected(osError("chmod", path_, static_cast<long>(GetLastError())));
    }
    return {};
}

Status File::close() {
    if (handle_ == kClosed) return {};
    const HANDLE h = asHandle(std::exchange(handle_, kClosed));
    if (!CloseHandle(h)) {
        return std::unexpected(osError("close", path_, static_cast<long>(GetLastError())));
    }
    return {};
}

Result<File> openFile(std::string_view path, OpenMode mode, unsigned perm) {
    const auto wpath = toWidePath(path);
    if (!wpath) return std::unexpected(badPath("open", path));
    DWORD access = 0, disposition = 0;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    switch (mode) {
        case OpenMode::Read:
            access = GENERIC_READ;
            disposition = OPEN_EXISTING;
            break;
        case OpenMode::WriteTruncate:
            access = GENERIC_WRITE;
            disposition = CREATE_ALWAYS;
            break;
        case OpenMode::ReadWriteTruncate:
            access = GENERIC_READ | GENERIC_WRITE;
            disposition = CREATE_ALWAYS;
            break;
        case OpenMode::WriteExisting:
            access = GENERIC_WRITE;
            disposition = OPEN_EXISTING;
            break;
        case OpenMode::Append:
            // Without FILE_WRITE_DATA every write lands at the end of the file atomically.
            access = FILE_APPEND_DATA;
            disposition = OPEN_ALWAYS;
            break;
    }
    // The attribute binds later opens only; this handle may still write.
    if (disposition == CREATE_ALWAYS && (perm & 0200) == 0) attributes = FILE_ATTRIBUTE_READONLY;
    // A reader or an appender does not mind the file being renamed or deleted meanwhile (it
    // keeps the same file), so it lets a replacement or the cleanup go ahead instead of
    // blocking them.
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (mode == OpenMode::Read || mode == OpenMode::Append) share |= FILE_SHARE_DELETE;
    const HANDLE h =
        CreateFileW(wpath->c_str(), access, share, nullptr, disposition, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return std::unexpected(osError("open", path, static_cast<long>(GetLastError())));
    }
    File f;
    f.handle_ = reinterpret_cast<std::intptr_t>(h);
    f.path_ = std::string(path);
    return f;
}

Status removeFile(std::string_view path) {
    const auto wpath = toWidePath(path);
    if (!wpath) return std::unexpected(badPath("remove", path));
    if (DeleteFileW(wpath->c_str())) return {};
    DWORD code = GetLastError();
    // A read-only file is refused as it is; clear the mark and try once more. When the file is
    // in use the mark stays cleared, which a later cleanup needs anyway.
    if (code == ERROR_ACCESS_DENIED && clearReadOnly(*wpath)) {
        if (DeleteFileW(wpath->c_str())) return {};
        code = GetLastError();
    }
    return std::unexpected(osError("remove", path, static_cast<long>(code)));
}

namespace {

// Tries `attempt` (which returns 0 or a Windows error) again while another process holds the
// file for a moment, within the budget `wait` gives the error; one console line when a hold
// outlasts it, unless the caller says why itself (`announce` false).
Status retryWhileHeld(const std::string& op, std::string_view from, std::string_view to,
                      HoldWait wait, bool announce, const std::function<DWORD()>& attempt) {
    const std::string both =
        from == to ? std::string(from) : std::string(from) + " " + std::string(to);
    std::chrono::milliseconds waited{0};
    for (int failures = 1;; ++failures) {
        const DWORD code = attempt();
        if (code == 0) return {};
        const long err = static_cast<long>(code);
        const bool held = isBriefHoldWindowsError(err);
        const auto pause =
            held ? heldFileRetryPause(failures, waited, heldFileRetryBudget(err, wait))
                 : std::nullopt;
        if (!pause) {
            Error error = osError(op, both, err);
            // Access denied is a target that a program holds: the caller sets it aside (a
            // running program's file) or reports the error, so no line of its own here.
            if (held && announce && err != ERROR_ACCESS_DENIED) {
                consoleWrite(renameGivenUpLine(from, to, waited, error.message));
            }
            return std::unexpected(std::move(error));
        }
        Sleep(static_cast<DWORD>(pause->count()));
        waited += *pause;
    }
}

// MoveFileExW, tried again while another process holds a file for a moment. A read-only
// target, which Windows will not replace, loses its mark first, as established tools do; it
// gets it back when the rename fails after all.
Status moveFile(std::string_view from, std::string_view to, DWORD flags, HoldWait wait) {
    const auto wfrom = toWidePath(from);
    const auto wto = toWidePath(to);
    if (!wfrom || !wto) {
        return std::unexpected(badPath("rename", std::string(from) + " " + std::string(to)));
    }
    std::optional<DWORD> clearedAttrs;
    const Status moved = retryWhileHeld("rename", from, to, wait, true, [&]() -> DWORD {
        if (MoveFileExW(wfrom->c_str(), wto->c_str(), flags)) return 0;
        DWORD code = GetLastError();
        if (code == ERROR_ACCESS_DENIED && (flags & MOVEFILE_REPLACE_EXISTING) && !clearedAttrs) {
            const DWORD attrs = GetFileAttributesW(wto->c_str());
            const bool replacing = attrs != INVALID_FILE_ATTRIBUTES;
            const RenameRefusal refusal = classifyRenameRefusal(
                static_cast<long>(code), replacing, replacing && (attrs & FILE_ATTRIBUTE_READONLY));
            if (refusal == RenameRefusal::ReadOnlyTarget && clearReadOnly(*wto)) {
                clearedAttrs = attrs;
                if (MoveFileExW(wfrom->c_str(), wto->c_str(), flags)) return 0;
                code = GetLastError();
            }
        }
        return code;
    });
    if (!moved && clearedAttrs) (void)SetFileAttributesW(wto->c_str(), *clearedAttrs);
    return moved;
}

}  // namespace

Status renameFile(std::string_view from, std::string_view to, HoldWait wait) {
    return moveFile(from, to, 0, wait);
}

Status replaceFileDurably(std::string_view from, std::string_view to) {
    return moveFile(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, HoldWait::Fresh);
}

RenameHold::RenameHold(RenameHold&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), path_(std::move(other.path_)) {}

RenameHold& RenameHold::operator=(RenameHold&& other) noexcept {
    if (this != &other) {
        if (handle_ != kClosed) CloseHandle(asHandle(handle_));
        handle_ = std::exchange(other.handle_, kClosed);
        path_ = std::move(other.path_);
    }
    return *this;
}

RenameHold::~RenameHold() {
    if (handle_ != kClosed) CloseHandle(asHandle(handle_));
}

Result<RenameHold> holdForRename(std::string_view path) {
    const auto wpath = toWidePath(path);
    if (!wpath) return std::unexpected(badPath("open", path));
    HANDLE h = INVALID_HANDLE_VALUE;
    // Delete access is what a rename through the handle needs; no sharing, so that no scanner
    // can open the file between this open and the rename.
    const Status opened =
        retryWhileHeld("open", path, path, HoldWait::Fresh, false, [&]() -> DWORD {
            h = CreateFileW(wpath->c_str(), DELETE | SYNCHRONIZE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
            return h != INVALID_HANDLE_VALUE ? 0 : GetLastError();
        });
    if (!opened) return std::unexpected(opened.error());
    RenameHold held;
    held.handle_ = reinterpret_cast<std::intptr_t>(h);
    held.path_ = std::string(path);
    return held;
}

Status renameHeld(RenameHold& held, std::string_view to) {
    const auto wto = toWidePath(to);
    const std::string both = held.path_ + " " + std::string(to);
    if (!wto) return std::unexpected(badPath("rename", both));
    if (held.handle_ == kClosed)
        return std::unexpected(osError("rename", both, ERROR_INVALID_HANDLE));
    // FILE_RENAME_INFO with the new name inline (SetFileInformationByHandle, Windows Vista and
    // later); an absolute path, here in its extended form, is one of the documented forms.
    const DWORD nameBytes = static_cast<DWORD>(wto->size() * sizeof(wchar_t));
    // The record's own FileName[1] leaves room for the terminating NUL; the buffer is zeroed.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = nameBytes;
    memcpy(info->FileName, wto->c_str(), nameBytes);
    const BOOL renamed = SetFileInformationByHandle(asHandle(held.handle_), FileRenameInfo, info,
                                                    static_cast<DWORD>(buffer.size()));
    const DWORD code = renamed ? 0 : GetLastError();
    CloseHandle(asHandle(std::exchange(held.handle_, kClosed)));
    if (!renamed) return std::unexpected(osError("rename", both, static_cast<long>(code)));
    return {};
}

Status replaceFile(std::string_view from, std::string_view to) {
    return replaceFileDurably(from, to);
}

Status replaceFileOnce(std::string_view from, std::string_view to) {
    const auto wfrom = toWidePath(from);
    const auto wto = toWidePath(to);
    const std::string both = std::string(from) + " " + std::string(to);
    if (!wfrom || !wto) return std::unexpected(badPath("rename", both));
    if (MoveFileExW(wfrom->c_str(), wto->c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    return std::unexpected(osError("rename", both, static_cast<long>(GetLastError())));
}

Status syncDirectory(std::string_view) {
    return {};
}

bool isLockedFileError(const Error& error) {
    return error.code == ERROR_ACCESS_DENIED || error.code == ERROR_SHARING_VIOLATION ||
           error.code == ERROR_LOCK_VIOLATION;
}

bool isInUseError(const Error& error) {
    return error.code == ERROR_SHARING_VIOLATION || error.code == ERROR_LOCK_VIOLATION;
}

bool isHeldTargetError(const Error& error) {
    // The rename cleared a read-only mark before it gave up; what refuses now is a holder.
    return classifyRenameRefusal(error.code, true, false) == RenameRefusal::HeldTarget;
}

}  // namespace kestrova
