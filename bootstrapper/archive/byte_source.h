#pragma once
// Where the archive readers take their bytes: at explicit offsets, from a file on the disk or
// from a download that is still arriving, whose reads wait until the bytes are there. So one
// parser serves an archive on the disk and one that is being downloaded.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "files/positional_file.h"

namespace kestrova {

// Bytes offset .. offset + length - 1 of a source.
struct ByteRange {
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

// Copies share what they read from; any number of threads may read one source at once.
struct ByteSource {
    std::string name;       // for messages
    std::int64_t size = 0;  // of the whole source
    // Up to buf.size() bytes at `offset`; fewer only at the end (0 there). A source still
    // arriving waits until the bytes are there, and fails once they never will be.
    std::function<Result<size_t>(std::int64_t offset, std::span<char> buf)> read;
    // Only for a source still arriving: waits until every byte of one of `ranges` is there and
    // returns its index, so that a reader can take first what came first. Empty for a source
    // that is whole.
    std::function<Result<size_t>(std::span<const ByteRange> ranges)> waitForAny;
    // Only for a source still arriving: whether those bytes are there now.
    std::function<bool(ByteRange range)> arrived;
};

// True when a reader would not wait for those bytes.
bool hasArrived(const ByteSource& source, ByteRange range);

// A file on the disk, whole.
ByteSource fileByteSource(PositionalFile file);
Result<ByteSource> openFileByteSource(std::string_view path);

Result<size_t> readAt(const ByteSource& source, std::int64_t offset, std::span<char> buf);
// Fills buf completely from `offset`, or fails ("unexpected end of file" past the end).
Status readFullAt(const ByteSource& source, std::int64_t offset, std::span<char> buf);

}  // namespace kestrova
