#include <windows.h>

#include <cstring>
#include <vector>

#include "base/bcrypt_api_windows.h"
#include "update/release_signature.h"

namespace kestrova {

namespace {

// bcrypt.dll is loaded when a signature is first checked: a build without release keys does
// not touch it. A function that cannot be found fails like any refused call.
struct Algorithm {
    BCRYPT_ALG_HANDLE handle = nullptr;
    Algorithm() = default;
    Algorithm(const Algorithm&) = delete;
    Algorithm& operator=(const Algorithm&) = delete;
    ~Algorithm() {
        if (handle) bcryptApi.BCryptCloseAlgorithmProvider(handle, 0);
    }
};

struct Key {
    BCRYPT_KEY_HANDLE handle = nullptr;
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (handle) bcryptApi.BCryptDestroyKey(handle);
    }
};

}  // namespace

SignatureCheck verifyP256Digest(const ReleaseKey& key, std::span<const unsigned char> digest,
                                std::span<const unsigned char> signature) {
    if (digest.size() != 32 || signature.size() != 64 || key[0] != 0x04) {
        return SignatureCheck::Invalid;
    }
    // Without the provider (a bcrypt.dll that lacks it or its functions) nothing can be said
    // of the signature: the caller tells the player so instead of blaming the key.
    Algorithm alg;
    if (!BCRYPT_SUCCESS(bcryptApi.BCryptOpenAlgorithmProvider(
            &alg.handle, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) {
        return SignatureCheck::Unavailable;
    }
    // The public blob: its header, then X and Y without the leading 0x04.
    std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
    std::memcpy(blob.data(), &header, sizeof header);
    std::memcpy(blob.data() + sizeof header, key.data() + 1, 64);
    Key imported;
    if (!BCRYPT_SUCCESS(bcryptApi.BCryptImportKeyPair(alg.handle, nullptr, BCRYPT_ECCPUBLIC_BLOB,
                                                      &imported.handle, blob.data(),
                                                      ULONG(blob.size()), 0))) {
        return SignatureCheck::Invalid;
    }
    // BCrypt takes the signature as r‖s, as it is published.
    const NTSTATUS status = bcryptApi.BCryptVerifySignature(
        imported.handle, nullptr, const_cast<PUCHAR>(digest.data()), ULONG(digest.size()),
        const_cast<PUCHAR>(signature.data()), ULONG(signature.size()), 0);
    // STATUS_SUCCESS; STATUS_INVALID_SIGNATURE and every other status fail.
    return status == 0 ? SignatureCheck::Valid : SignatureCheck::Invalid;
}

}  // namespace kestrova
