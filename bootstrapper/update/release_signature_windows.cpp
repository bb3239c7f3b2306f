#include <windows.h>
#include <bcrypt.h>

#include <cstring>
#include <vector>

#include "base/system_library_windows.h"
#include "update/release_signature.h"

namespace kestrova {

namespace {

// bcrypt.dll is loaded when a signature is first checked, never imported: a build without
// release keys does not touch it.
#define KESTROVA_BCRYPT_PROC(fn)   \
    LazyProc<decltype(&::fn)> fn { \
        L"bcrypt.dll", #fn         \
    }

struct SignatureApi {
    KESTROVA_BCRYPT_PROC(BCryptOpenAlgorithmProvider);
    KESTROVA_BCRYPT_PROC(BCryptCloseAlgorithmProvider);
    KESTROVA_BCRYPT_PROC(BCryptImportKeyPair);
    KESTROVA_BCRYPT_PROC(BCryptDestroyKey);
    KESTROVA_BCRYPT_PROC(BCryptVerifySignature);
};

#undef KESTROVA_BCRYPT_PROC

constinit const SignatureApi api{};

// A missing function must not pass for a verified signature (LazyProc returns 0, which is
// STATUS_SUCCESS), so every one is resolved before any is called.
bool apiPresent() {
    return api.BCryptOpenAlgorithmProvider.resolve() &&
           api.BCryptCloseAlgorithmProvider.resolve() && api.BCryptImportKeyPair.resolve() &&
           api.BCryptDestroyKey.resolve() && api.BCryptVerifySignature.resolve();
}

struct Algorithm {
    BCRYPT_ALG_HANDLE handle = nullptr;
    Algorithm() = default;
    Algorithm(const Algorithm&) = delete;
    Algorithm& operator=(const Algorithm&) = delete;
    ~Algorithm() {
        if (handle) api.BCryptCloseAlgorithmProvider(handle, 0);
    }
};

struct Key {
    BCRYPT_KEY_HANDLE handle = nullptr;
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (handle) api.BCryptDestroyKey(handle);
    }
};

}  // namespace

bool verifyP256Digest(const ReleaseKey& key, std::span<const unsigned char> digest,
                      std::span<const unsigned char> signature) {
    if (digest.size() != 32 || signature.size() != 64 || key[0] != 0x04) return false;
    if (!apiPresent()) return false;
    Algorithm alg;
    if (!BCRYPT_SUCCESS(api.BCryptOpenAlgorithmProvider(&alg.handle, BCRYPT_ECDSA_P256_ALGORITHM,
                                                        nullptr, 0))) {
        return false;
    }
    // The public blob: its header, then X and Y without the leading 0x04.
    std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
    std::memcpy(blob.data(), &header, sizeof header);
    std::memcpy(blob.data() + sizeof header, key.data() + 1, 64);
    Key imported;
    if (!BCRYPT_SUCCESS(api.BCryptImportKeyPair(alg.handle, nullptr, BCRYPT_ECCPUBLIC_BLOB,
                                                &imported.handle, blob.data(), ULONG(blob.size()),
                                                0))) {
        return false;
    }
    // BCrypt takes the signature as r‖s, as it is published.
    const NTSTATUS status = api.BCryptVerifySignature(
        imported.handle, nullptr, const_cast<PUCHAR>(digest.data()), ULONG(digest.size()),
        const_cast<PUCHAR>(signature.data()), ULONG(signature.size()), 0);
    return status == 0;  // STATUS_SUCCESS; STATUS_INVALID_SIGNATURE and every other status fail
}

}  // namespace kestrova
