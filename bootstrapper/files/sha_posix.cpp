#include <openssl/evp.h>

#include <cstdlib>

#include "files/sha.h"

namespace kestrova {

struct HashState {
    EVP_MD_CTX* ctx = nullptr;
};

namespace {
void require(int ok) {
    if (ok != 1) std::abort();  // only when memory runs out
}
}  // namespace

void HashStateDeleter::operator()(HashState* state) const {
    EVP_MD_CTX_free(state->ctx);
    delete state;
}

HashStatePtr newHashState(HashAlgorithm algorithm) {
    HashStatePtr state(new HashState);
    state->ctx = EVP_MD_CTX_new();
    if (!state->ctx) std::abort();
    require(EVP_DigestInit_ex(
        state->ctx, algorithm == HashAlgorithm::Sha256 ? EVP_sha256() : EVP_sha512(), nullptr));
    return state;
}

void hashUpdate(HashState& state, std::span<const char> data) {
    require(EVP_DigestUpdate(state.ctx, data.data(), data.size()));
}

void hashFinish(HashState& state, std::span<unsigned char> out) {
    if (out.size() != static_cast<std::size_t>(EVP_MD_CTX_get_size(state.ctx))) std::abort();
    unsigned int n = 0;
    require(EVP_DigestFinal_ex(state.ctx, out.data(), &n));
}

}  // namespace kestrova
