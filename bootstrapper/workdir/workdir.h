#pragma once
// The data directory: where it is, the names of everything in it, and the cleanup walk that
// removes leftovers of earlier runs. Other parts ask here for a path instead of spelling a name,
// so that the leftover rule and the names the program makes cannot drift apart.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "files/file_replace.h"

namespace kestrova {

// Names inside the data directory.
inline constexpr std::string_view kDataDirName = ".kestrova";
inline constexpr std::string_view kCoreDirName = "core";
inline constexpr std::string_view kExeName = "kestrova.exe";
inline constexpr std::string_view kCoreVersionFile = "core_version.txt";
inline constexpr std::string_view kCoreHashFile = "core_hash.txt";
inline constexpr std::string_view kAsarHashFile = "asar_hash.txt";
inline constexpr std::string_view kResourcesDirName = "resources";
inline constexpr std::string_view kAsarName = "app.asar";
// The core archive while it downloads: the prefix, then ".zip" or ".tar.gz". Kept by the
// cleanup for an hour, so that a download in progress is never taken for a leftover.
inline constexpr std::string_view kCoreDownloadPrefix = "core_download";
// Left by older bootstrappers; cleaned up by the same one-hour rule.
inline constexpr std::string_view kJreDownloadPrefix = "jre_download";
// A file written aside before it replaces another; the cleanup removes it at once.
inline constexpr std::string_view kTemporarySuffix = ".tmp";
// A new build of the bootstrapper beside the running one, until it is swapped in.
inline constexpr std::string_view kNewBuildSuffix = ".new";
// Set-aside copies ("<name>.old_<ns>", files/file_replace.h) are removed at once too.

// An install prepared beside "core" before it touches it: the files under "files", and once
// they are all on the disk, the commit record "commit.txt". Only the start's recovery and an
// install use it; the cleanup walk never enters it.
inline constexpr std::string_view kStagingDirName = "core.staging";
// Every file the installed release put into "core", with its size.
inline constexpr std::string_view kCoreFilesFile = "core_files.txt";
// The highest release serial a build with release keys has accepted.
inline constexpr std::string_view kReleaseSerialFile = "release_serial.txt";
// The run log, "logs\bootstrapper.log", and the temporary files of its trimming: the log's own
// to keep and remove (workdir/run_log.h); the cleanup walk never enters "logs".
inline constexpr std::string_view kLogsDirName = "logs";
inline constexpr std::string_view kRunLogName = "bootstrapper.log";

// "APPDATA" (or "USERPROFILE" with AppData\Roaming) joined with ".kestrova". Creates nothing.
std::string getKestrovaDir();

// The launcher executable: data directory, "core", "kestrova.exe".
std::string getCoreExecutable(std::string_view dataDir);
std::string getCoreDir(std::string_view dataDir);
// core\resources\app.asar
std::string getCoreAsar(std::string_view dataDir);
// The installed copy of the bootstrapper: data directory, "kestrova.exe".
std::string getInstalledBootstrapper(std::string_view dataDir);
// "core_download.zip" or "core_download.tar.gz" in the data directory.
std::string getCoreDownload(std::string_view dataDir, bool tarGz);
// logs\bootstrapper.log in the data directory.
std::string getRunLogPath(std::string_view dataDir);
// `path` followed by ".tmp", in the same directory.
std::string temporaryPathFor(std::string_view path);
// `exePath` followed by ".new".
std::string newBuildPathFor(std::string_view exePath);

// The leftover rule for one file name, given how old the file is when that matters.
enum class LeftoverAction { Keep, Remove, RemoveIfOlderThanHour };
LeftoverAction leftoverAction(std::string_view name);

// The walk runs beside the run that started it, which writes temporary files of its own (the
// installed copy's, the markers' and records', app.asar.tmp, downloads) and sets files aside:
// a file modified less than this before the walk's start, or later, and a set-aside copy
// whose stamp is that recent, count as this run's and are never removed. The margin covers
// file system clocks coarser than the program's (FAT keeps two seconds, Linux a clock tick).
inline constexpr std::chrono::seconds kOwnRunMargin{10};

// Walks the whole tree, links not followed, and removes leftovers of earlier runs. Every
// failure is ignored and the walk never stops early. `now` is the run's start: the one-hour
// rule measures against it, and what is newer is this run's.
void cleanupOrphanedFiles(std::string_view directory);
void cleanupOrphanedFilesAt(std::string_view directory, std::filesystem::file_time_type now);

}  // namespace kestrova
