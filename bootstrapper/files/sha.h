#pragma once
// SHA-256 of a file as lower-case hexadecimal, and an incremental SHA-512. The digests
// come from the platform (OpenSSL's libcrypto on posix, BCrypt on Windows), but for SHA-256 on
// Windows where the processor has the SHA instructions (files/sha256_instructions.h).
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

// Incremental digest state. The platform's hash functions fail only when memory runs out or,
// on Windows, when bcrypt.dll cannot be loaded from the system folder; every step then reports
// an error, and a digest that cannot be computed verifies nothing.
struct HashState;
struct HashStateDeleter {
    void operator()(HashState* state) const;
};
using HashStatePtr = std::unique_ptr<HashState, HashStateDeleter>;
Result<HashStatePtr> newHashState(HashAlgorithm algorithm);
Status hashUpdate(HashState& state, std::span<const char> data);
// Writes the digest (32 or 64 bytes) into `out`, which must be exactly that long. The state
// cannot be updated afterwards.
Status hashFinish(HashState& state, std::span<unsigned char> out);

// The digest of bytes in memory (32 or 64 bytes).
Result<std::vector<unsigned char>> digestOf(std::span<const char> data, HashAlgorithm algorithm);

// Streaming SHA-512; one thread at a time. A failure sticks: finish reports the first.
class Sha512 {
  public:
    Sha512() : state_(newHashState(HashAlgorithm::Sha512)) {}
    void update(std::span<const char> data) {
        if (!state_) return;
        if (Status ok = hashUpdate(**state_, data); !ok) state_ = std::unexpected(ok.error());
    }
    Result<std::array<unsigned char, 64>> finish() {
        if (!state_) return std::unexpected(state_.error());
        std::array<unsigned char, 64> digest{};
        if (Status ok = hashFinish(**state_, digest); !ok) return std::unexpected(ok.error());
        return digest;
    }

  private:
    Result<HashStatePtr> state_;
};

// Lower-case hexadecimal, the high half of each byte first.
std::string hexEncode(std::span<const unsigned char> bytes);

}  // namespace kestrova
