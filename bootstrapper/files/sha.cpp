/*
 * Computes digests of files and of bytes in memory through the hash state functions: create a
 * state, update it with the data, finish it once. A file is streamed through one pooled buffer, so
 * its size does not decide the memory used. The first error ends the work and is passed on, and
 * the state is released on every path.
 */
#include "files/sha.h"

#include "files/copy_buffer.h"
#include "files/file_io.h"

namespace kestrova {

Result<std::vector<unsigned char>> calculateDigest(std::string_view path, HashAlgorithm algorithm) {
    auto file = openFile(path, OpenMode::Read);
    if (!file) return std::unexpected(file.error());
    auto state = newHashState(algorithm);
    if (!state) return std::unexpected(state.error());
    PooledCopyBuffer buffer;
    for (;;) {
        auto n = file->read(buffer.span());
        if (!n) return std::unexpected(n.error());
        // Zero bytes mark the end, so an empty file gets the digest of no data, not an error.
        if (*n == 0) break;
        if (Status ok = hashUpdate(**state, buffer.span().first(*n)); !ok)
            return std::unexpected(ok.error());
    }
    // Sized beforehand, because hashFinish fills the span it is given and cannot grow it.
    std::vector<unsigned char> digest(algorithm == HashAlgorithm::Sha256 ? 32 : 64);
    if (Status ok = hashFinish(**state, digest); !ok) return std::unexpected(ok.error());
    return digest;
}

Result<std::vector<unsigned char>> digestOf(std::span<const char> data, HashAlgorithm algorithm) {
    auto state = newHashState(algorithm);
    if (!state) return std::unexpected(state.error());
    if (Status ok = hashUpdate(**state, data); !ok) return std::unexpected(ok.error());
    std::vector<unsigned char> digest(algorithm == HashAlgorithm::Sha256 ? 32 : 64);
    if (Status ok = hashFinish(**state, digest); !ok) return std::unexpected(ok.error());
    return digest;
}

Result<std::string> calculateSHA256(std::string_view path) {
    const auto digest = calculateDigest(path, HashAlgorithm::Sha256);
    if (!digest) return std::unexpected(digest.error());
    return hexEncode(*digest);
}

std::string hexEncode(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // For 0x3c the high half gives '3' and the low half, 12, gives 'c'.
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

}  // namespace kestrova
