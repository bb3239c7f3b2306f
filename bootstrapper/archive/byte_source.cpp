/*
 * Wraps an open file as a ByteSource and gives readers the same calls for any source, whether
 * whole or still arriving.
 */
#include "archive/byte_source.h"

#include <memory>

namespace kestrova {

ByteSource fileByteSource(PositionalFile file) {
    // std::function needs a copyable callable; through the shared pointer, copies of the source
    // use one file, kept until the last copy goes.
    auto shared = std::make_shared<PositionalFile>(std::move(file));
    ByteSource source{.name = shared->path, .size = shared->size};
    source.read = [shared](std::int64_t offset, std::span<char> buf) {
        return readAt(*shared, offset, buf);
    };
    return source;
}

Result<ByteSource> openFileByteSource(std::string_view path) {
    auto file = openPositionalFile(path);
    if (!file) return std::unexpected(file.error());
    return fileByteSource(std::move(*file));
}

bool hasArrived(const ByteSource& source, ByteRange range) {
    return !source.arrived || source.arrived(range);
}

Result<size_t> readAt(const ByteSource& source, std::int64_t offset, std::span<char> buf) {
    return source.read(offset, buf);
}

Status readFullAt(const ByteSource& source, std::int64_t offset, std::span<char> buf) {
    size_t got = 0;
    // Short reads are continued: 60 of 100 bytes leads to a read of 40 at offset + 60. An empty
    // buf succeeds without reading.
    while (got < buf.size()) {
        auto n = source.read(offset + static_cast<std::int64_t>(got), buf.subspan(got));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
            return std::unexpected(
                makeError("read " + source.name + ": unexpected end of file", ErrorKind::Invalid));
        }
        got += *n;
    }
    return {};
}

}  // namespace kestrova
