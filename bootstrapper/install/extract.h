#pragma once
// Unpacking of a launcher core archive into the core directory. Every file goes through
// writeTargetFile (the tar.gz writer through its two halves), so a locked launcher file is set
// aside rather than failing the update, and every file is flushed before the call returns.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/byte_source.h"
#include "archive/zip_reader.h"
#include "base/error.h"

namespace kestrova {

// Links and the root entry, alike in both formats: every member's name is checked to stay
// inside `destDir` ("zip slip ..." / "tar slip security check failed: NAME"), whatever its
// kind. A directory member that names the destination itself (such as "./", which
// `tar -C dir .` writes first) is skipped. Symbolic links (zip members whose Unix mode says
// S_IFLNK, tar type '2') are skipped without a message: a link could point anywhere, and
// Windows makes them only with a privilege. Devices and FIFOs are skipped too.

// Zip: a common top-level directory of all members is dropped, every target is checked to
// stay inside `destDir` before any file is written, directories are made on the calling
// thread, files are written by 2 to 6 workers. Progress goes to the global splash.
Status extractZip(std::string_view archivePath, std::string_view destDir);

// The free space on the destination's volume, nullopt when unknown; empty for the system's.
using FreeSpaceFn = std::function<std::optional<std::int64_t>(const std::string& dest)>;
// The system's answer, asked of the nearest directory of `dest` that exists.
std::optional<std::int64_t> destinationFreeSpace(const std::string& dest);

// The same with the progress sink, the processor count and the free space given (tests use
// them).
using ExtractProgressFn = std::function<void(int percent, std::string_view status)>;
Status extractZipWith(std::string_view archivePath, std::string_view destDir,
                      const ExtractProgressFn& progress, unsigned logicalProcessors,
                      const FreeSpaceFn& freeSpace = {});

// Told the SHA-256 (lower-case hex) of each file an extraction wrote, by its target path,
// computed while it was written. From several threads at once.
using DigestSink = std::function<void(const std::string& target, const std::string& sha256)>;

// A record of a zip still arriving at least this large is read as it comes, not once it is
// whole (extractZipSource).
inline constexpr std::int64_t kStreamedRecord = 8 << 20;

struct ExtractOptions {
    ExtractProgressFn progress;      // zip only
    unsigned logicalProcessors = 0;  // 0: the machine's
    FreeSpaceFn freeSpace;           // empty: the system's
    DigestSink digest;               // empty: nothing is hashed
    std::int64_t streamedRecord = kStreamedRecord;
};

// The same from any byte source. One that is still arriving (a download) is read as it comes:
// the central directory first, then each member once its record is there; the first few large
// records (streamedRecord) once their first bytes are, their data read as it arrives.
Status extractZipSource(ByteSource source, std::string_view destDir, const ExtractOptions& options);

// A zip extraction's plan: what extractZipSource checks and decides before anything is
// written, from a member list (a central directory, or a member index that stands for one).
struct ZipTask {
    size_t member = 0;   // in the member list
    std::string target;  // the file to write
    std::string name;    // the member's name after the top directory is removed, for messages
};
struct ZipPlan {
    std::string dest;               // cleaned
    std::vector<std::string> dirs;  // member directories and the files' parents, in scan order
    std::vector<std::string> memberDirs;  // the member directories alone
    std::vector<ZipTask> tasks;           // the files, in scan order
};
Result<ZipPlan> planZipExtraction(const std::vector<ZipMember>& members, std::string_view destDir);
// Carries out a plan (or part of it: tasks may be left out) over `archive`: the space check,
// the directories, then the files by the workers. `readLocalHeaders`: the members' local headers
// have not been read yet (they are read for the planned files only, before any write, or as
// their records arrive from a source still arriving).
Status runZipPlan(const ZipArchive& archive, const ZipPlan& plan, const ExtractOptions& options,
                  bool readLocalHeaders);

// Workers for `tasks` files: the processors, at least 2 and at most 6, never more than tasks.
unsigned extractWorkerCount(size_t tasks, unsigned logicalProcessors);
// done ÷ total in double precision, times 100, truncated.
int extractPercent(std::int64_t done, std::int64_t total);

// Tar.gz: one thread inflates while the calling thread writes the entries in archive order
// and a third flushes the written files behind it.
// Names kept as stored, nothing reported. Made: regular files (with GNU tar, also contiguous
// files and unknown types), directories (a directory that cannot be made fails the run),
// sparse files (GNU forms: holes written as zeros, the real name and size), and hard links,
// written as a copy of the file they name, which must be an earlier file of this archive
// inside `destDir` ("tar: NAME: hard link to TARGET, which is not an earlier file of this
// archive" otherwise). Every gzip member's CRC-32 and length are checked; a mismatch fails the
// run at the end.
// Disk space ("not enough disk space in DEST: N MB needed, M MB free"), always against the
// space free before the extraction began: a single gzip member announces its length in its
// trailer, and when that much is free, nothing more is asked before writing. Where the trailer
// cannot answer (a length past 4 GiB, or more than deflate can make of the file: bytes after
// the last member) or asks for more than is free, every header is walked first and the whole
// need counted; where it turns out wrong on the way (several gzip members, or a stream that
// would pass the announced length), the extraction stops there, having written no more than
// the announced length, and starts again after the walk. What the stream does not hold (holes,
// copies for hard links) is added to the need before its entry is written.
Status extractTarGz(std::string_view archivePath, std::string_view destDir);
Status extractTarGzWith(std::string_view archivePath, std::string_view destDir,
                        const FreeSpaceFn& freeSpace);
// The same from any byte source. One still arriving is read as it comes; when its trailer has
// not arrived yet (a download in one stream), every file is counted against the free space
// before it is written ("not enough disk space in DEST: at least N MB needed, M MB free").
Status extractTarGzSource(const ByteSource& archive, std::string_view destDir,
                          const ExtractOptions& options);

}  // namespace kestrova
