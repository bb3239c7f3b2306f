#include "files/sha256_instructions.h"

#include <immintrin.h>

#include <cstring>

namespace kestrova {

namespace {

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::array<std::uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The 64 rounds over `blocks` blocks of 64 bytes, four rounds a step: sha256rnds2 does two
// rounds on the state held as ABEF and CDGH, sha256msg1 and sha256msg2 extend the message
// schedule four words at a time. The argument pointer is realigned because a 32-bit Windows
// thread's stack is only 4-byte aligned and the vectors spill to it.
__attribute__((target("sha,sse4.1,ssse3"), force_align_arg_pointer)) void compressBlocks(
    std::uint32_t* state, const unsigned char* data, std::size_t blocks) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The state in the lane order that sha256rnds2 takes: ABEF and CDGH.
    __m128i tmp =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
    __m128i state1 =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i savedAbef = state0;
        const __m128i savedCdgh = state1;
        __m128i w[4];
        for (int i = 0; i < 4; ++i) {
            w[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
        }
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            __m128i msg = _mm_add_epi32(
                w[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            // Words of step g + 1, from those of steps g - 3 (already through msg1), g - 1 and g.
            if (g >= 3 && g <= 14) {
                __m128i& next = w[(g + 1) % 4];
                next = _mm_add_epi32(next, _mm_alignr_epi8(w[g % 4], w[(g + 3) % 4], 4));
                next = _mm_sha256msg2_epu32(next, w[g % 4]);
            }
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            // The first half of the schedule for step g + 3.
            if (g >= 1 && g <= 12) w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], w[g % 4]);
        }
        state0 = _mm_add_epi32(state0, savedAbef);
        state1 = _mm_add_epi32(state1, savedCdgh);
    }

    // Back to ABCD and EFGH.
    tmp = _mm_shuffle_epi32(state0, 0x1B);
    state1 = _mm_shuffle_epi32(state1, 0xB1);
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);
    state1 = _mm_alignr_epi8(state1, tmp, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

bool detect() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1") &&
           __builtin_cpu_supports("ssse3");
}

}  // namespace

bool sha256InstructionsAvailable() {
    static const bool available = detect();
    return available;
}

void sha256Begin(Sha256Instructions& sha) {
    sha = Sha256Instructions{};
    sha.state = kInitial;
}

void sha256Update(Sha256Instructions& sha, std::span<const char> data) {
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t left = data.size();
    sha.length += left;
    if (sha.pendingLength > 0) {
        const std::size_t take = std::min(left, sha.pending.size() - sha.pendingLength);
        std::memcpy(sha.pending.data() + sha.pendingLength, in, take);
        sha.pendingLength += take;
        in += take;
        left -= take;
        if (sha.pendingLength < sha.pending.size()) return;
        compressBlocks(sha.state.data(), sha.pending.data(), 1);
        sha.pendingLength = 0;
    }
    if (left >= 64) {
        compressBlocks(sha.state.data(), in, left / 64);
        in += left / 64 * 64;
        left %= 64;
    }
    std::memcpy(sha.pending.data(), in, left);
    sha.pendingLength = left;
}

std::array<unsigned char, 32> sha256Finish(Sha256Instructions& sha) {
    // The padding: a one bit, zeros up to 8 bytes before a block's end, the length in bits.
    const std::uint64_t bits = sha.length * 8;
    unsigned char tail[128] = {0x80};
    const std::size_t padding = (sha.pendingLength < 56 ? 56 : 120) - sha.pendingLength;
    for (int i = 0; i < 8; ++i)
        tail[padding + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    sha256Update(sha, std::span<const char>(reinterpret_cast<const char*>(tail), padding + 8));
    std::array<unsigned char, 32> digest{};
    for (int i = 0; i < 8; ++i) {
        for (int b = 0; b < 4; ++b) {
            digest[4 * i + b] = static_cast<unsigned char>(sha.state[i] >> (24 - 8 * b));
        }
    }
    return digest;
}

}  // namespace kestrova
