#pragma once
// Installs that a crash cannot leave half done. An install is prepared in the staging directory
// beside "core" (same volume) while "core" stays as it is; once every file is on the disk a
// commit record is written, the way a database commits; then each file is renamed over its
// target, the markers and the list of installed files are replaced, and the staging directory
// is removed. A start that finds a committed staging directory finishes those steps (the files
// are already verified), online or offline; one that finds an uncommitted one removes it.
//
// Not thread-safe: one install at a time, on the main thread.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestrova {

// A file of the core: its path relative to "core" with "/" between elements, its size and the
// SHA-256 of its content (lower-case hex; empty when not known: a list of an older build).
struct CoreFile {
    std::string path;
    std::int64_t size = 0;
    std::string sha256;
    bool operator==(const CoreFile&) const = default;
};
using CoreFileList = std::vector<CoreFile>;

// Called after each step that changes the disk, with a short name of the step. Tests stop the
// process there to see what the next start makes of it.
using WriteStepFn = std::function<void(std::string_view step)>;

// What an install does once committed.
struct StagedInstall {
    // Marker file names in the data directory and their new contents; a marker not named keeps
    // its content.
    std::vector<std::pair<std::string, std::string>> markers;
    // Files under the staging directory's "files", moved to the same place under "core".
    CoreFileList moves;
    // Directories made under "core" (an archive's empty ones).
    std::vector<std::string> directories;
    // Files of the previous release that this one no longer names: removed from "core".
    std::vector<std::string> removals;
    // The list of installed files afterwards; nothing leaves the list as it is.
    std::optional<CoreFileList> record;
};

// The SHA-256 of each staged file as the extraction computed it while writing the file: told
// from the extraction's threads, read by the plan.
class StagedDigests {
  public:
    explicit StagedDigests(std::string stagedFiles) : root_(std::move(stagedFiles)) {}
    // `target`: the file's path under the staged files.
    void add(const std::string& target, const std::string& sha256);
    // By the path relative to the staged files, "/" between elements; "" when not told.
    std::string find(std::string_view relative) const;
    void clear();

  private:
    std::string root_;
    mutable std::mutex mu_;
    std::map<std::string, std::string> byKey_;  // windowsNameKey of the relative path
};

std::string stagingDir(std::string_view dataDir);
// Where an install writes its files: "files" in the staging directory.
std::string stagedFilesDir(std::string_view dataDir);

// Removes what an earlier install left in the staging directory and makes it anew, empty.
Status beginStaging(std::string_view dataDir);

// Every regular file under the staged files, sorted by path, with the directories. Fails on a
// link, which no extraction makes.
struct StagedTree {
    CoreFileList files;
    std::vector<std::string> directories;
};
Result<StagedTree> listStagedFiles(std::string_view dataDir);

// The install of everything staged: each staged file moved over its place in "core", the files
// that only the previous release listed removed (compared without regard to ASCII case, as
// Windows compares names), the list of installed files replaced, and `markers` written. The
// list names the staged files with their digests as `digests` holds them; or, when `release`
// is given (an update that staged only the files that changed), the release's whole list.
Result<StagedInstall> planStagedInstall(std::string_view dataDir,
                                        std::vector<std::pair<std::string, std::string>> markers,
                                        const StagedDigests* digests = nullptr,
                                        const CoreFileList* release = nullptr);

// Writes the commit record through a flushed temporary file and a rename, once the staged
// directories are synced: from its return on, the install finishes even after a crash. Every
// staged file must have been flushed by whoever wrote it (writeTargetFile does).
Status commitStaging(std::string_view dataDir, const StagedInstall& install,
                     const WriteStepFn& step = {});

// Carries out a committed install; safe to repeat after a crash at any of its steps. A target
// that a process holds is set aside ("<name>.old_<ns>") before the staged file takes its
// place.
Status applyStaging(std::string_view dataDir, const WriteStepFn& step = {});

// At start: finishes a committed install, removes an uncommitted one. Nothing to do is success.
Status recoverInterruptedInstall(std::string_view dataDir);

// The data directory's list of installed files; nothing when there is none or it is unreadable.
std::optional<CoreFileList> readCoreFiles(std::string_view dataDir);

// Whether the installed core still is what the list says: a file missing or of another size
// makes it damaged. Unknown without a list (a core installed by an older bootstrapper).
enum class CoreCondition { Intact, Damaged, Unknown };
CoreCondition inspectCore(std::string_view dataDir);

}  // namespace kestrova
