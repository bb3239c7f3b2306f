#include <windows.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/bcrypt_api_windows.h"
#include "base/strfmt.h"
#include "files/sha.h"
#include "files/sha256_instructions.h"

namespace kestrova {

namespace {

// Fails only when memory runs out, or bcrypt.dll cannot be loaded from the system folder or
// is damaged: reported, so that a download counts as unverified instead of ending the process.
Status check(NTSTATUS status, const char* function) {
    if (status >= 0) return {};
    return std::unexpected(
        makeError(strfmt("%s: NTSTATUS 0x%08lX", function, static_cast<unsigned long>(status)),
                  ErrorKind::Other, static_cast<long>(status)));
}

struct Provider {
    BCRYPT_ALG_HANDLE handle = nullptr;
    NTSTATUS status = 0;
};

Provider openProvider(const wchar_t* algorithm) {
    Provider p;
    p.status = bcryptApi.BCryptOpenAlgorithmProvider(&p.handle, algorithm, nullptr, 0);
    return p;
}

// Opening a provider is costly; each algorithm's is opened once and kept for the process (a
// failure too: the library does not appear later).
const Provider& provider(HashAlgorithm algorithm) {
    static const Provider sha256 = openProvider(BCRYPT_SHA256_ALGORITHM);
    static const Provider sha512 = openProvider(BCRYPT_SHA512_ALGORITHM);
    return algorithm == HashAlgorithm::Sha256 ? sha256 : sha512;
}

}  // namespace

// SHA-256 runs on the processor's SHA instructions where it has them (BCrypt of Windows 7
// and 8.1, and Wine's, does not use them); everything else goes through BCrypt.
struct HashState {
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::vector<UCHAR> object;  // the hash object's memory, owned by us
    std::optional<Sha256Instructions> own;
};

void HashStateDeleter::operator()(HashState* state) const {
    if (state->hash) bcryptApi.BCryptDestroyHash(state->hash);
    delete state;
}

Result<HashStatePtr> newHashState(HashAlgorithm algorithm) {
    if (algorithm == HashAlgorithm::Sha256 && sha256InstructionsAvailable()) {
        HashStatePtr state(new HashState);
        sha256Begin(state->own.emplace());
        return state;
    }
    const Provider& alg = provider(algorithm);
    if (auto ok = check(alg.status, "BCryptOpenAlgorithmProvider"); !ok)
        return std::unexpected(ok.error());
    DWORD objectLength = 0, got = 0;
    if (auto ok = check(bcryptApi.BCryptGetProperty(alg.handle, BCRYPT_OBJECT_LENGTH,
                                                    reinterpret_cast<PUCHAR>(&objectLength),
                                                    sizeof objectLength, &got, 0),
                        "BCryptGetProperty");
        !ok) {
        return std::unexpected(ok.error());
    }
    HashStatePtr state(new HashState);
    state->object.resize(objectLength);
    if (auto ok = check(bcryptApi.BCryptCreateHash(alg.handle, &state->hash, state->object.data(),
                                                   objectLength, nullptr, 0, 0),
                        "BCryptCreateHash");
        !ok) {
        state->hash = nullptr;
        return std::unexpected(ok.error());
    }
    return state;
}

Status hashUpdate(HashState& state, std::span<const char> data) {
    if (state.own) {
        sha256Update(*state.own, data);
        return {};
    }
    while (!data.empty()) {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
        if (auto ok = check(
                bcryptApi.BCryptHashData(
                    state.hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0),
                "BCryptHashData");
            !ok) {
            return ok;
        }
        data = data.subspan(n);
    }
    return {};
}

Status hashFinish(HashState& state, std::span<unsigned char> out) {
    if (state.own) {
        if (out.size() != 32) {
            return std::unexpected(
                makeError("digest buffer of the wrong size", ErrorKind::Invalid));
        }
        const auto digest = sha256Finish(*state.own);
        std::copy(digest.begin(), digest.end(), out.begin());
        return {};
    }
    return check(
        bcryptApi.BCryptFinishHash(state.hash, out.data(), static_cast<ULONG>(out.size()), 0),
        "BCryptFinishHash");
}

}  // namespace kestrova
