/*
 * Creates and deletes whole directory trees by recursion over the single-entry helpers of the
 * platform.
 */
#include "base/files.h"

#include "base/path.h"

namespace kestrova {

Status makeDirectories(std::string_view path) {
    if (isDirectory(path)) return {};
    const std::string parent = pathDir(path);
    // The parent of "/" or "." is the path itself, which ends the recursion.
    if (parent != path && !isDirectory(parent)) {
        if (auto st = makeDirectories(parent); !st) return st;
    }
    const Status made = makeDirectory(path);
    // Another thread may have made it meanwhile; a file in the way stays a failure.
    if (!made && isDirectory(path)) return {};
    return made;
}

Status removeTree(std::string_view path) {
    const auto kind = entryKind(path);
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
        case EntryKind::Missing:
            return {};
        case EntryKind::File:
        case EntryKind::Link:
            return removeEntry(path);
        case EntryKind::Directory:
            break;
    }
    Status first;
    const auto keep = [&first](Status st) {
        if (!st && first) first = std::move(st);
    };
    if (auto entries = listDirectory(path); !entries) {
        // The removal below is still tried: an unreadable directory may be empty.
        keep(std::unexpected(entries.error()));
    } else {
        for (const DirEntry& e : *entries) {
            const std::string child = joinPath({path, e.name});
            // The kind is the entry's own, so a link to a directory is removed and not descended
            // into.
            keep(e.kind == EntryKind::Directory ? removeTree(child) : removeEntry(child));
        }
    }
    // Fails when a child is still there, but the child's error came first and is the one returned.
    keep(removeEmptyDirectory(path));
    return first;
}

}  // namespace kestrova
