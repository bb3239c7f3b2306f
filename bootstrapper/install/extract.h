#pragma once
// Unpacking of a launcher core archive into the core directory. Every file goes through
// writeTargetFile, so a locked launcher file is set aside rather than failing the update.
#include <functional>
#include <string_view>

#include "base/error.h"

namespace kestrova {

// Zip: a common top-level directory of all members is dropped, every target is checked to
// stay inside `destDir` before any file is written, directories are made on the calling
// thread, files are written by 2 to 6 workers. Progress goes to the global splash.
Status extractZip(std::string_view archivePath, std::string_view destDir);

// The same with the progress sink and the processor count given (tests use them).
using ExtractProgressFn = std::function<void(int percent, std::string_view status)>;
Status extractZipWith(std::string_view archivePath, std::string_view destDir,
                      const ExtractProgressFn& progress, unsigned logicalProcessors);

// Workers for `tasks` files: the processors, at least 2 and at most 6, never more than tasks.
unsigned extractWorkerCount(size_t tasks, unsigned logicalProcessors);
// done ÷ total in double precision, times 100, truncated.
int extractPercent(std::int64_t done, std::int64_t total);

// Tar.gz: the headers are walked once for the disk space before anything is written; then one
// thread inflates while the calling thread writes the entries in archive order. Names kept as
// stored, only regular files and directories made, nothing reported.
Status extractTarGz(std::string_view archivePath, std::string_view destDir);

}  // namespace kestrova
