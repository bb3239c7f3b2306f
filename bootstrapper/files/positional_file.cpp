/*
 * Turns readAt, which may return less than asked, into an all-or-nothing read by asking again for
 * the part still missing.
 */
#include "files/positional_file.h"

namespace kestrova {

Status readFullAt(const PositionalFile& file, std::int64_t offset, std::span<char> buf) {
    size_t got = 0;
    while (got < buf.size()) {
        auto n = readAt(file, offset + static_cast<std::int64_t>(got), buf.subspan(got));
        if (!n) return std::unexpected(n.error());
        // Without this check a file that ends early would keep the loop running forever.
        if (*n == 0) {
            return std::unexpected(
                makeError("read " + file.path + ": unexpected end of file", ErrorKind::Invalid));
        }
        got += *n;
    }
    return {};
}

}  // namespace kestrova
