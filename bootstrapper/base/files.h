#pragma once
// General file helpers shared by every subsystem. What differs between the platforms sits in
// files_windows.cpp and files_posix.cpp; on Windows every path goes to Win32 in its extended
// form (extendedLengthPath), so none of these is bound by MAX_PATH.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrova {

// True when the path exists (links followed) and is not a directory; false on any failure.
bool fileExists(std::string_view path);

// True when the path names a directory (links followed); false on any failure.
bool isDirectory(std::string_view path);

// Creates the directory with every missing parent (0755 where the platform has modes); an
// existing directory is success.
Status makeDirectories(std::string_view path);

// What a directory entry is by itself, a link not followed. A link is any symbolic link,
// junction or other reparse point (FILE_ATTRIBUTE_REPARSE_POINT on Windows, lstat on posix):
// walks treat it as a leaf, since what it points to may lie anywhere.
enum class EntryKind { Missing, File, Directory, Link };

// The kind of the entry at the path; Missing when there is none, an error when it cannot be
// examined.
Result<EntryKind> entryKind(std::string_view path);

struct DirEntry {
    std::string name;  // the last element only
    EntryKind kind = EntryKind::File;
    std::int64_t modifiedNanos = 0;  // of the entry itself (a link's own time), Unix nanoseconds
};

// The entries of a directory, "." and ".." left out, in no particular order.
Result<std::vector<DirEntry>> listDirectory(std::string_view path);

// Removes a file, or a link itself (never its target; a directory link too). A directory that
// is not a link is refused. A read-only file is removed as well.
Status removeEntry(std::string_view path);

// Removes the tree at the path: directories with their contents, files, and links as links,
// never entered. Goes on after a failure and returns the first one; a missing path is success.
Status removeTree(std::string_view path);

// True when both paths name one existing file or directory, links followed: the same volume
// serial number and file index on Windows, the same device and inode on posix. So two names
// of one file (a link, a hard link, an 8.3 name, another letter case) are found to be the
// same. False when either cannot be opened.
bool sameFile(std::string_view a, std::string_view b);

// The size of the file, links followed.
Result<std::int64_t> fileSize(std::string_view path);

// Platform parts used by the portable helpers.
Status makeDirectory(std::string_view path);
Status removeEmptyDirectory(std::string_view path);

}  // namespace kestrova
