#include "files/file_replace.h"

#include <optional>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/strfmt.h"
#include "files/copy_buffer.h"
#include "files/file_io.h"

namespace kestrova {

std::string setAsideName(std::string_view path, long long unixNanos) {
    return std::string(path) + std::string(kSetAsideMark) + std::to_string(unixNanos);
}

Status writeTargetFile(std::string_view targetPath, const ReadFn& source, unsigned mode) {
    return writeTargetFile(targetPath, source, mode, kReplaceRetryWait);
}

namespace {

// Checked with the source open, so that the name cannot be swapped under us for long.
Status refuseSameFile(std::string_view targetPath, std::string_view sourcePath) {
    if (!sameFile(sourcePath, targetPath)) return {};
    return std::unexpected(
        makeError(strfmt("refusing to write %.*s onto itself (%.*s names the same file)",
                         static_cast<int>(targetPath.size()), targetPath.data(),
                         static_cast<int>(sourcePath.size()), sourcePath.data()),
                  ErrorKind::Invalid));
}

}  // namespace

Status writeTargetFile(std::string_view targetPath, std::string_view sourcePath, unsigned mode) {
    auto in = openFile(sourcePath, OpenMode::Read);
    if (!in) return std::unexpected(in.error());
    if (Status distinct = refuseSameFile(targetPath, sourcePath); !distinct) return distinct;
    const ReadFn read = [&in](std::span<char> buf) { return in->read(buf); };
    const Status written = writeTargetFile(targetPath, read, mode);
    (void)in->close();
    return written;
}

Result<OpenTarget> openTargetFile(std::string_view targetPath, unsigned mode,
                                  std::chrono::milliseconds retryWait) {
    std::optional<File> file;
    std::optional<Error> lastError;
    std::string setAside;  // the name a locked target was moved to
    // Created writable: a member marked read-only gets its mark once its data is on the disk.
    const unsigned createMode = mode | 0200;
    for (int attempt = 0; attempt < kReplaceAttempts && !file; ++attempt) {
        auto opened = openFile(targetPath, OpenMode::WriteTruncate, createMode);
        if (!opened && isLockedFileError(opened.error())) {
            // A running program's file can often be renamed though not written: move it
            // aside and create the path anew. The rename's own failure shows in the next open.
            setAside = setAsideName(targetPath, unixNanos());
            (void)renameFile(targetPath, setAside);
            opened = openFile(targetPath, OpenMode::WriteTruncate, createMode);
        }
        if (opened) {
            file = std::move(*opened);
            break;
        }
        lastError = opened.error();
        std::this_thread::sleep_for(retryWait);
    }
    if (!file) {
        return std::unexpected(
            wrapError(*lastError, "не удалось записать файл %s: %w", pathBase(targetPath).c_str()));
    }
    return OpenTarget{std::move(*file), mode, std::move(setAside)};
}

Status finishTargetFile(OpenTarget& target) {
    // Flushed through the handle that wrote it, so that no commit has to open it again for
    // writing, which the read-only mark would forbid.
    Status done = target.file.flush();
    if (done && (target.mode & 0200) == 0) done = target.file.setReadOnly();
    const Status closed = target.file.close();
    if (!done) return done;
    if (!closed) return closed;
    // A set-aside copy still held by its process stays for the start-up cleanup.
    if (!target.setAside.empty()) (void)removeFile(target.setAside);
    return {};
}

Status writeTargetFile(std::string_view targetPath, const ReadFn& source, unsigned mode,
                       std::chrono::milliseconds retryWait) {
    auto target = openTargetFile(targetPath, mode, retryWait);
    if (!target) return std::unexpected(target.error());
    if (Status copied = copyInto(target->file, source, kWriteBackEvery); !copied) {
        (void)target->file.close();
        return copied;
    }
    return finishTargetFile(*target);
}

Status copyInto(File& file, const ReadFn& source, std::int64_t writeBackEvery) {
    PooledCopyBuffer buffer;
    std::int64_t written = 0;  // by this copy
    std::int64_t behind = 0;   // of which the disk has been set to work on
    for (;;) {
        auto n = source(buffer.span());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return {};
        if (Status written = file.write(buffer.span().first(*n)); !written) return written;
        written += static_cast<std::int64_t>(*n);
        if (writeBackEvery > 0 && written - behind >= writeBackEvery) {
            file.writeBehind(behind, written - behind);
            behind = written;
        }
    }
}

Result<std::string> moveOverTarget(const std::string& from, const std::string& target) {
    const Status moved = replaceFile(from, target);
    if (moved) return std::string();
    // A held source (a scanner on the fresh file) is no reason to move the target away: the
    // rename would fail again and leave no file at all.
    if (!isHeldTargetError(moved.error())) return std::unexpected(moved.error());
    const std::string aside = setAsideName(target, unixNanos());
    if (Status set = renameFile(target, aside); !set) return std::unexpected(moved.error());
    if (Status again = replaceFile(from, target); !again) {
        // The target back where it was, so that the old file still serves.
        (void)renameFile(aside, target);
        return std::unexpected(again.error());
    }
    return aside;
}

Status replaceFileWithCopy(std::string_view targetPath, std::string_view sourcePath, unsigned mode,
                           const std::function<void()>& beforeMove) {
    auto in = openFile(sourcePath, OpenMode::Read);
    if (!in) return std::unexpected(in.error());
    if (Status distinct = refuseSameFile(targetPath, sourcePath); !distinct) return distinct;
    const std::string target(targetPath);
    const std::string temp =
        strfmt("%s.%lld.tmp", target.c_str(), static_cast<long long>(unixNanos()));
    RemoveOnExit leftover{temp};  // gone once renamed; the cleanup takes one a crash leaves
    {
        auto out = openFile(temp, OpenMode::WriteTruncate, mode);
        if (!out) return std::unexpected(out.error());
        Status copied = copyInto(*out, [&in](std::span<char> buf) { return in->read(buf); });
        if (copied) copied = out->flush();
        const Status closed = out->close();
        if (!copied) return copied;
        if (!closed) return closed;
    }
    if (beforeMove) beforeMove();
    const auto aside = moveOverTarget(temp, target);
    if (!aside) return std::unexpected(aside.error());
    // A set-aside copy still held by its process stays for the start-up cleanup.
    if (!aside->empty()) (void)removeFile(*aside);
    return syncDirectory(pathDir(target));
}

}  // namespace kestrova
