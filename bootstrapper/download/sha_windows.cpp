#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/system_library_windows.h"
#include "download/sha.h"

namespace kestrova {

namespace {

#define KESTROVA_BCRYPT_PROC(fn)   \
    LazyProc<decltype(&::fn)> fn { \
        L"bcrypt.dll", #fn         \
    }

// bcrypt.dll is not a KnownDLL: imported, it would be looked for beside the exe first.
struct BcryptApi {
    KESTROVA_BCRYPT_PROC(BCryptOpenAlgorithmProvider);
    KESTROVA_BCRYPT_PROC(BCryptGetProperty);
    KESTROVA_BCRYPT_PROC(BCryptCreateHash);
    KESTROVA_BCRYPT_PROC(BCryptHashData);
    KESTROVA_BCRYPT_PROC(BCryptFinishHash);
    KESTROVA_BCRYPT_PROC(BCryptDestroyHash);
};

#undef KESTROVA_BCRYPT_PROC

constinit const BcryptApi bcryptApi{};

constexpr NTSTATUS kProcedureNotFound = static_cast<NTSTATUS>(0xC000007A);

// A missing function must not read as STATUS_SUCCESS, which is the zero LazyProc returns.
template <class Proc, class... Args>
NTSTATUS call(const Proc& proc, Args... args) {
    const auto fn = proc.resolve();
    return fn ? fn(args...) : kProcedureNotFound;
}

void require(NTSTATUS status) {
    // Only when memory runs out, or the system's own bcrypt.dll is missing or damaged.
    if (status < 0) std::abort();
}

// Opening a provider is costly; each algorithm's is opened once and kept for the process.
BCRYPT_ALG_HANDLE provider(HashAlgorithm algorithm) {
    static const BCRYPT_ALG_HANDLE sha256 = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        require(
            call(bcryptApi.BCryptOpenAlgorithmProvider, &h, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
        return h;
    }();
    static const BCRYPT_ALG_HANDLE sha512 = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        require(
            call(bcryptApi.BCryptOpenAlgorithmProvider, &h, BCRYPT_SHA512_ALGORITHM, nullptr, 0));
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
    require(call(bcryptApi.BCryptGetProperty, alg, BCRYPT_OBJECT_LENGTH,
                 reinterpret_cast<PUCHAR>(&objectLength), sizeof objectLength, &got, 0));
    HashStatePtr state(new HashState);
    state->object.resize(objectLength);
    require(call(bcryptApi.BCryptCreateHash, alg, &state->hash, state->object.data(), objectLength,
                 nullptr, 0, 0));
    return state;
}

void hashUpdate(HashState& state, std::span<const char> data) {
    while (!data.empty()) {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
        require(call(bcryptApi.BCryptHashData, state.hash,
                     reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0));
        data = data.subspan(n);
    }
}

void hashFinish(HashState& state, std::span<unsigned char> out) {
    require(call(bcryptApi.BCryptFinishHash, state.hash, out.data(), static_cast<ULONG>(out.size()),
                 0));
}

}  // namespace kestrova
