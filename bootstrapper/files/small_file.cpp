/*
 * Reads a small file whole under a size cap, and replaces a file's content through a temporary
 * neighbour; the reader drops the cause of a failure, the writer returns it.
 */
#include "files/small_file.h"

#include "files/file_io.h"

namespace kestrova {

std::optional<std::string> readSmallFile(std::string_view path, std::size_t limit) {
    // Through the file layer, which takes long paths; a directory fails to open or to read.
    auto file = openFile(path, OpenMode::Read);
    if (!file) return std::nullopt;
    std::string content;
    char buf[4096];
    for (;;) {
        const auto n = file->read(buf);
        if (!n) return std::nullopt;
        if (*n == 0) break;
        content.append(buf, *n);
        // Tested after each piece, so reading stops at most one 4096-byte buffer past the limit;
        // exactly `limit` bytes still pass.
        if (content.size() > limit) return std::nullopt;
    }
    return content;
}

Status writeFileDurably(std::string_view path, std::string_view content, unsigned mode) {
    const std::string tmp = std::string(path) + ".tmp";
    {
        auto file = openFile(tmp, OpenMode::WriteTruncate, mode);
        if (!file) return std::unexpected(file.error());
        Status done = file->write(content);
        if (done) done = file->flush();
        // Closed even after a failed write, before the file is removed or renamed; a write or
        // flush error is reported ahead of a close error.
        const Status closed = file->close();
        if (!done || !closed) {
            (void)removeFile(tmp);
            return !done ? done : closed;
        }
    }
    if (Status renamed = replaceFileDurably(tmp, path); !renamed) {
        (void)removeFile(tmp);
        return renamed;
    }
    return {};
}

}  // namespace kestrova
