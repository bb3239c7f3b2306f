#pragma once
// The few file operations of the download engine, with the platform's own error codes, so that
// a lock is recognised by its code on every language of the system. Implemented in
// file_io_posix.cpp and file_io_windows.cpp.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "files/file_retry.h"

namespace kestrova {

enum class OpenMode {
    Read,               // reading only; the file must exist
    WriteTruncate,      // writing only; created or truncated to length 0
    ReadWriteTruncate,  // reading and writing; created or truncated to length 0
    WriteExisting,      // writing only; the file must exist and keeps its content
    // Appending only, created when missing: every write goes to the end, as one piece, even
    // while other processes append to the same file (FILE_APPEND_DATA, O_APPEND). Others may
    // read, write, rename or delete the file meanwhile.
    Append,
};

// An open file; closed (ignoring errors) when dropped. One File may be shared by threads only
// for writeAt, which leaves the file position alone and may run concurrently on disjoint areas.
class File {
  public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool isOpen() const;
    // Up to buf.size() bytes; 0 at the end of the file.
    Result<std::size_t> read(std::span<char> buf);
    // All of data at the current position.
    Status write(std::span<const char> data);
    // All of data at the absolute offset.
    Status writeAt(std::span<const char> data, std::int64_t offset);
    // Sets the length. On Windows the file is made sparse first, so that a far write does not
    // make the file system zero-fill everything before it.
    Status setLength(std::int64_t length);
    // Flushes what was written to the disk (fsync, FlushFileBuffers): a power cut after it
    // cannot leave the file at its length with zeros inside.
    Status flush();
    // Starts writing the range written so far to the disk without waiting for it, so that a
    // flush later has less left to wait for (sync_file_range; on Windows nothing: its cache
    // writes behind on its own). A hint: a failure shows at the flush, if at all.
    void writeBehind(std::int64_t offset, std::int64_t length);
    // Marks a file just created through this handle read-only, once its data is written and
    // flushed, so that nothing has to open it for writing again (Windows refuses that, and so
    // does posix to anyone but root): FILE_ATTRIBUTE_READONLY with the archive mark in place
    // of any other attribute, or the write bits cleared. This handle could still write.
    Status setReadOnly();
    // Closes the file and reports the close error; the File is closed afterwards either way.
    Status close();

  private:
    friend Result<File> openFile(std::string_view path, OpenMode mode, unsigned perm);
    std::intptr_t handle_ = -1;  // a file descriptor or a Windows HANDLE
    std::string path_;           // for error texts
};

// `perm` is the permission bits of a created file. Without the owner-write bit (0200) the
// created file is read-only (on Windows: FILE_ATTRIBUTE_READONLY).
Result<File> openFile(std::string_view path, OpenMode mode, unsigned perm = 0666);

// Removes a file; a read-only one too (Windows refuses to delete those as they are).
Status removeFile(std::string_view path);

// Removes the file when the scope ends, on every way out; a failure is ignored. An emptied
// path removes nothing (the file was handed on).
struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() {
        if (!path.empty()) (void)removeFile(path);
    }
};

// Renames a file. Callers pick new names that are free (Windows would refuse a taken one). On
// Windows a rename that another process blocks for a moment (a scanner holding a fresh file
// without delete sharing) is tried again for the budget `wait` chooses (files/file_retry.h),
// and one console line says so when it is given up (the same for replaceFileDurably).
Status renameFile(std::string_view from, std::string_view to, HoldWait wait = HoldWait::Brief);

// Renames `from`, a file this run has just written and flushed, over `to`, replacing a file
// there; a scanner's hold on it is waited out for the long budget. On posix the directory is
// synced afterwards. On Windows a read-only target loses its mark first (Windows will not
// replace it; it gets the mark back when the rename fails). A rename within a volume is a
// change of NTFS metadata, which the file system logs in order and replays after a crash, so
// the rename is whole or absent and never lands before an earlier one; Microsoft documents
// MOVEFILE_WRITE_THROUGH (given here) as flushing only a move done as a copy and a delete,
// between volumes. File data is not logged: it must be flushed before the rename, or a power
// cut can leave the new name on a file of zeros.
Status replaceFileDurably(std::string_view from, std::string_view to);

// The same without the directory sync on posix, for many renames into one directory: they are
// durable once syncDirectory of `to`'s directory returns. Written through on Windows.
Status replaceFile(std::string_view from, std::string_view to);

// A fresh file held for its rename: nobody else can open it (a scanner that comes now waits)
// until it is renamed through the hold or the hold is dropped. On Windows the file is opened
// for delete access with no sharing at all; on posix nothing blocks a rename, and the hold
// only remembers the name.
class RenameHold {
  public:
    RenameHold() = default;
    RenameHold(RenameHold&& other) noexcept;
    RenameHold& operator=(RenameHold&& other) noexcept;
    RenameHold(const RenameHold&) = delete;
    RenameHold& operator=(const RenameHold&) = delete;
    ~RenameHold();

    const std::string& path() const { return path_; }

  private:
    friend Result<RenameHold> holdForRename(std::string_view path);
    friend Status renameHeld(RenameHold& held, std::string_view to);
    std::intptr_t handle_ = -1;  // a Windows HANDLE; unused on posix
    std::string path_;
};

// Takes the hold, waiting while another process has the file open, for the long budget; the
// caller says why when it fails.
Result<RenameHold> holdForRename(std::string_view path);

// Renames the held file over `to` (replacing a file there) through the hold, in one call, and
// drops the hold.
Status renameHeld(RenameHold& held, std::string_view to);

// Renames `from` over `to` once: no wait for a hold, nothing written through. For files whose
// loss costs nothing and whose write must never hold up the run (the run log).
Status replaceFileOnce(std::string_view from, std::string_view to);

// Makes the renames and creations inside `directory` durable: fsync of the directory on posix;
// nothing on Windows, where NTFS logs them in order (see replaceFileDurably).
Status syncDirectory(std::string_view directory);

// True when the error says a process holds the file or access was refused: access denied,
// sharing or lock violation on Windows; EACCES, EPERM or ETXTBSY on posix. Decided by code.
bool isLockedFileError(const Error& error);

// True when the error says another process has the file open in a way that excludes ours (a
// running program's image, a file held without sharing): a sharing or lock violation on
// Windows, ETXTBSY on posix. Not access denied, which a file marked read-only gives as well and
// which waiting does not change.
bool isInUseError(const Error& error);

// True when a replacing rename was refused because a process holds the target, so that
// setting the target aside can help: access denied on Windows (a held source gives a sharing
// violation instead; see files/rename_refusal.h). Never on posix, where a rename replaces a
// file whoever holds it.
bool isHeldTargetError(const Error& error);

}  // namespace kestrova
