/*
 * Checks a raw 64-byte P-256 signature against a 32-byte digest through OpenSSL 3's EVP interface.
 * Each call builds the public key from its point, turns the two halves of the signature into DER
 * and passes both to EVP_PKEY_verify, with no state kept between calls. Small deleters let
 * unique_ptr release the OpenSSL objects, so an early return needs no cleanup except around r and
 * s, whose ownership changes hands.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

#include "update/release_signature.h"

namespace kestrova {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct SigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct BytesFree {
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

// The key from its point; the import refuses a point that is not on the curve.
std::unique_ptr<EVP_PKEY, PkeyFree> importKey(const ReleaseKey& key) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    // The parameter constructors take non-const pointers and store them without copying, so group
    // and point must be mutable and live until EVP_PKEY_fromdata returns.
    char group[] = "prime256v1";
    unsigned char point[65];
    std::copy(key.begin(), key.end(), point);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
    return std::unique_ptr<EVP_PKEY, PkeyFree>(pkey);
}

bool verifyWithOpenssl(const ReleaseKey& key, std::span<const unsigned char> digest,
                       std::span<const unsigned char> signature) {
    // This must come first: BN_bin2bn below reads 64 bytes from a bare pointer.
    if (digest.size() != 32 || signature.size() != 64) return false;
    const auto pkey = importKey(key);
    if (!pkey) return false;
    // OpenSSL verifies DER signatures: r and s become an ECDSA_SIG and are encoded.
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    if (!sig) return false;
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds. Until then they are freed by hand,
    // and BN_free accepts the null of a failed conversion.
    if (!r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // A null der makes i2d_ECDSA_SIG allocate the buffer.
    unsigned char* der = nullptr;
    const int derSize = i2d_ECDSA_SIG(sig.get(), &der);
    if (derSize <= 0) return false;
    const std::unique_ptr<unsigned char, BytesFree> derOwner(der);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
    // A mismatch gives 0 and an error may give a negative number, so only an exact 1 counts.
    return EVP_PKEY_verify(ctx.get(), der, size_t(derSize), digest.data(), digest.size()) == 1;
}

}  // namespace

// OpenSSL always has P-256, so every failure here is the key's or the signature's.
SignatureCheck verifyP256Digest(const ReleaseKey& key, std::span<const unsigned char> digest,
                                std::span<const unsigned char> signature) {
    return verifyWithOpenssl(key, digest, signature) ? SignatureCheck::Valid
                                                     : SignatureCheck::Invalid;
}

}  // namespace kestrova
