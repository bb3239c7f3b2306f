#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/bcrypt_api_windows.h"
#include "files/sha.h"

namespace kestrova {

namespace {

void require(NTSTATUS status) {
    // Only when memory runs out, or the system's own bcrypt.dll is missing or damaged.
    if (status < 0) std::abort();
}

// Opening a provider is costly; each algorithm's is opened once and kept for the process.
BCRYPT_ALG_HANDLE provider(HashAlgorithm algorithm) {
    static const BCRYPT_ALG_HANDLE sha256 = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        require(bcryptApi.BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
        return h;
    }();
    static const BCRYPT_ALG_HANDLE sha512 = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        require(bcryptApi.BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA512_ALGORITHM, nullptr, 0));
        return h;
    }();
    return algorithm == HashAlgorithm::Sha256 ? sha256 : sha512;
}

}  // namespace

struct HashState {
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::vector<UCHAR> object;  // the hash object's memory, owned by us
};

void HashStateDeleter::operator()(HashState* state) const {
    if (state->hash) bcryptApi.BCryptDestroyHash(state->hash);
    delete state;
}

HashStatePtr newHashState(HashAlgorithm algorithm) {
    const BCRYPT_ALG_HANDLE alg = provider(algorithm);
    DWORD objectLength = 0, got = 0;
    require(bcryptApi.BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH,
                                        reinterpret_cast<PUCHAR>(&objectLength),
                                        sizeof objectLength, &got, 0));
    HashStatePtr state(new HashState);
    state->object.resize(objectLength);
    require(bcryptApi.BCryptCreateHash(alg, &state->hash, state->object.data(), objectLength,
                                       nullptr, 0, 0));
    return state;
}

void hashUpdate(HashState& state, std::span<const char> data) {
    while (!data.empty()) {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
        require(bcryptApi.BCryptHashData(
            state.hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0));
        data = data.subspan(n);
    }
}

void hashFinish(HashState& state, std::span<unsigned char> out) {
    require(bcryptApi.BCryptFinishHash(state.hash, out.data(), static_cast<ULONG>(out.size()), 0));
}

}  // namespace kestrova
