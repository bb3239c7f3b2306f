#pragma once
// Writes a file in place, setting a locked target aside when a process holds it; or beside it,
// flushed, and renamed over it, so that a crash leaves the old file or the new one.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "files/file_io.h"

namespace kestrova {

// A locked target is moved aside to "<target>.old_<unix ns>" (setAsideName); the start-up
// cleanup removes every file whose name holds the mark.
inline constexpr std::string_view kSetAsideMark = ".old_";
std::string setAsideName(std::string_view path, long long unixNanos);

// Attempts to open the target, and the pause after each failed one.
inline constexpr int kReplaceAttempts = 4;
inline constexpr std::chrono::milliseconds kReplaceRetryWait{150};

// Writes everything `source` yields into `targetPath` (its directory must exist) and flushes
// it. `mode` is the permission bits for a newly created file (0644, 0755, or an archive
// member's own); without the owner-write bit the file is marked read-only once flushed.
Status writeTargetFile(std::string_view targetPath, const ReadFn& source, unsigned mode);

// The same with another pause between attempts (tests shorten it).
Status writeTargetFile(std::string_view targetPath, const ReadFn& source, unsigned mode,
                       std::chrono::milliseconds retryWait);

// writeTargetFile in two halves, for a caller that writes the data itself and may flush it
// later, on another thread: the target opened for writing as writeTargetFile opens it (a
// locked one moved aside), then, once its data is written, flushed, marked read-only when
// `mode` has no owner-write bit, and closed, and the set-aside copy removed.
struct OpenTarget {
    File file;
    unsigned mode = 0;
    std::string setAside;  // where a locked target was moved, or ""
};
Result<OpenTarget> openTargetFile(std::string_view targetPath, unsigned mode,
                                  std::chrono::milliseconds retryWait = kReplaceRetryWait);
Status finishTargetFile(OpenTarget& target);

// Writes the file at `sourcePath` into `targetPath` the same way. Refuses when both name one
// file (sameFile: through a link, another letter case, an 8.3 name): opening the target would
// truncate the source before a byte is read.
Status writeTargetFile(std::string_view targetPath, std::string_view sourcePath, unsigned mode);

// Copies everything `source` yields into `file`, through a pooled copy buffer; with
// `writeBackEvery`, the disk is set to work each time that many bytes more were written.
Status copyInto(File& file, const ReadFn& source, std::int64_t writeBackEvery = 0);

// How often writeTargetFile sets the disk to work on a large file: the flush when it is closed
// then waits for the last part only, while the other files are still being unpacked.
inline constexpr std::int64_t kWriteBackEvery = 8 << 20;

// Renames `from` over `target` (replaceFile: durable once the caller syncs the target's
// directory). A target that a process holds is renamed aside first, as a running program's
// file can be; a read-only one loses its mark instead. A held source leaves the target alone,
// and so does a failure after the target was set aside (it is put back). Returns the set-aside
// copy's name ("" when none was made), for the caller to remove or leave to the start-up
// cleanup.
Result<std::string> moveOverTarget(const std::string& from, const std::string& target);

// Replaces `targetPath` with a copy of the file at `sourcePath` so that a crash leaves the old
// file or the new one whole: the copy is written to "<target>.<ns>.tmp", flushed, and moved
// over the target (moveOverTarget); a set-aside copy is removed when it can be. Refuses when
// both name one file. `beforeMove`, when given, runs between the flush and the rename.
Status replaceFileWithCopy(std::string_view targetPath, std::string_view sourcePath, unsigned mode,
                           const std::function<void()>& beforeMove = {});

}  // namespace kestrova
