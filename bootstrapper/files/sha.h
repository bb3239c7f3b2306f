#pragma once
// SHA-256 of a file as lower-case hexadecimal, and an incremental SHA-512. The digests
// come from the platform (OpenSSL's libcrypto on posix, BCrypt on Windows).
#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrova {

// 64 lower-case hexadecimal characters, or the open or read error unchanged.
Result<std::string> calculateSHA256(std::string_view path);

enum class HashAlgorithm { Sha256, Sha512 };

// The file's digest as raw bytes (32 or 64), or the open or read error unchanged.
Result<std::vector<unsigned char>> calculateDigest(std::string_view path, HashAlgorithm algorithm);

// Incremental digest state. A failure of the platform's hash functions cannot happen short of
// running out of memory and ends the process, as running out of memory does everywhere.
struct HashState;
struct HashStateDeleter {
    void operator()(HashState* state) const;
};
using HashStatePtr = std::unique_ptr<HashState, HashStateDeleter>;
HashStatePtr newHashState(HashAlgorithm algorithm);
void hashUpdate(HashState& state, std::span<const char> data);
// Writes the digest (32 or 64 bytes) into `out`, which must be exactly that long. The state
// cannot be updated afterwards.
void hashFinish(HashState& state, std::span<unsigned char> out);

// Streaming SHA-512; one thread at a time.
class Sha512 {
  public:
    Sha512() : state_(newHashState(HashAlgorithm::Sha512)) {}
    void update(std::span<const char> data) { hashUpdate(*state_, data); }
    std::array<unsigned char, 64> finish() {
        std::array<unsigned char, 64> digest{};
        hashFinish(*state_, digest);
        return digest;
    }

  private:
    HashStatePtr state_;
};

// Lower-case hexadecimal, the high half of each byte first.
std::string hexEncode(std::span<const unsigned char> bytes);

}  // namespace kestrova
