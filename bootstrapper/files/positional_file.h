#pragma once
// A file opened for reading at explicit offsets. Reads never move a shared file position, so
// any number of threads may read one handle at once.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrova {

struct PositionalFileHandle;  // the platform's handle; closed when the last owner goes

struct PositionalFile {
    std::shared_ptr<PositionalFileHandle> handle;
    std::string path;  // UTF-8, for error texts
    std::int64_t size = 0;
};

Result<PositionalFile> openPositionalFile(std::string_view path);

// Reads up to buf.size() bytes at `offset`; fewer only at the end of the file (0 there).
Result<size_t> readAt(const PositionalFile& file, std::int64_t offset, std::span<char> buf);

// Fills buf completely from `offset`, or fails ("unexpected end of file" past the end).
Status readFullAt(const PositionalFile& file, std::int64_t offset, std::span<char> buf);

}  // namespace kestrova
