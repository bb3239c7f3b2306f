#pragma once
// The data directory: where it is, and the cleanup walk that removes leftovers of earlier runs.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace kestrova {

// Names inside the data directory.
inline constexpr std::string_view kDataDirName = ".kestrova";
inline constexpr std::string_view kCoreDirName = "core";
inline constexpr std::string_view kExeName = "kestrova.exe";
inline constexpr std::string_view kCoreVersionFile = "core_version.txt";
inline constexpr std::string_view kCoreHashFile = "core_hash.txt";
inline constexpr std::string_view kAsarHashFile = "asar_hash.txt";
// An install prepared beside "core" before it touches it: the files under "files", and once
// they are all on the disk, the commit record "commit.txt". Only the start's recovery and an
// install use it; the cleanup walk never enters it.
inline constexpr std::string_view kStagingDirName = "core.staging";
// Every file the installed release put into "core", with its size.
inline constexpr std::string_view kCoreFilesFile = "core_files.txt";
// The highest release serial a build with release keys has accepted.
inline constexpr std::string_view kReleaseSerialFile = "release_serial.txt";

// "APPDATA" (or "USERPROFILE" with AppData\Roaming) joined with ".kestrova". Creates nothing.
std::string getKestrovaDir();

// The launcher executable: data directory, "core", "kestrova.exe".
std::string getCoreExecutable(std::string_view dataDir);

// The leftover rule for one file name, given how old the file is when that matters.
enum class LeftoverAction { Keep, Remove, RemoveIfOlderThanHour };
LeftoverAction leftoverAction(std::string_view name);

// Walks the whole tree, links not followed, and removes leftovers. Every failure is ignored
// and the walk never stops early. `now` is the time the one-hour rule measures against.
void cleanupOrphanedFiles(std::string_view directory);
void cleanupOrphanedFilesAt(std::string_view directory, std::filesystem::file_time_type now);

}  // namespace kestrova
