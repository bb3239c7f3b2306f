/*
 * Backs the incremental digest with libcrypto's EVP interface. Each state owns one context, which
 * newHashState sets up, hashUpdate feeds and hashFinish reads out. The int results of the EVP
 * calls go through check, which puts the failed function's name in the error.
 */
#include <openssl/evp.h>

#include "files/sha.h"

namespace kestrova {

struct HashState {
    EVP_MD_CTX* ctx = nullptr;
};

namespace {
// libcrypto fails only when memory runs out.
Status check(int ok, const char* function) {
    if (ok == 1) return {};
    return std::unexpected(makeError(std::string(function) + " failed"));
}
}  // namespace

void HashStateDeleter::operator()(HashState* state) const {
    // Null is accepted here, as when the context could not be allocated.
    EVP_MD_CTX_free(state->ctx);
    delete state;
}

Result<HashStatePtr> newHashState(HashAlgorithm algorithm) {
    // Owned before the context exists, so a failure in either step below releases whatever was
    // made.
    HashStatePtr state(new HashState);
    state->ctx = EVP_MD_CTX_new();
    if (!state->ctx) return std::unexpected(makeError("EVP_MD_CTX_new failed"));
    if (auto ok =
            check(EVP_DigestInit_ex(
                      state->ctx, algorithm == HashAlgorithm::Sha256 ? EVP_sha256() : EVP_sha512(),
                      nullptr),
                  "EVP_DigestInit_ex");
        !ok) {
        return std::unexpected(ok.error());
    }
    return state;
}

Status hashUpdate(HashState& state, std::span<const char> data) {
    return check(EVP_DigestUpdate(state.ctx, data.data(), data.size()), "EVP_DigestUpdate");
}

Status hashFinish(HashState& state, std::span<unsigned char> out) {
    // EVP_DigestFinal_ex is not told the buffer's length and writes the whole digest, so a shorter
    // span would be overrun.
    if (out.size() != static_cast<std::size_t>(EVP_MD_CTX_get_size(state.ctx))) {
        return std::unexpected(makeError("digest buffer of the wrong size", ErrorKind::Invalid));
    }
    unsigned int n = 0;
    return check(EVP_DigestFinal_ex(state.ctx, out.data(), &n), "EVP_DigestFinal_ex");
}

}  // namespace kestrova
