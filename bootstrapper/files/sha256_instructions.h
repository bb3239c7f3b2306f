#pragma once
// SHA-256 on the processor's SHA instructions (the x86 SHA extensions), for the Windows build:
// Wine's BCrypt hashes in plain code at about 150 MB/s (measured), as the BCrypt of Windows 7
// and 8.1, older than these instructions, must; that put the core archive's last three
// quarters (four ranges arrive at once, the digest follows the file's prefix) and every large
// file's digest on the install's path. With the instructions it runs at about 1.6 GB/s.
// Processors without them keep the system's digest.
#include <array>
#include <cstdint>
#include <span>

namespace kestrova {

// True when this processor has the SHA extensions, SSE4.1 and SSSE3 (checked once).
bool sha256InstructionsAvailable();

struct Sha256Instructions {
    std::array<std::uint32_t, 8> state{};
    std::array<unsigned char, 64> pending{};  // a block not yet full
    std::size_t pendingLength = 0;
    std::uint64_t length = 0;  // bytes hashed so far
};

// Only where sha256InstructionsAvailable() holds.
void sha256Begin(Sha256Instructions& sha);
void sha256Update(Sha256Instructions& sha, std::span<const char> data);
// The digest; the state cannot be updated afterwards.
std::array<unsigned char, 32> sha256Finish(Sha256Instructions& sha);

}  // namespace kestrova
