// Owning pointers for OpenSSL objects, and the library's last error as text.
#pragma once

#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace vor::crypto {

struct EvpPkeyFree { void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); } };
struct EvpPkeyCtxFree { void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); } };
struct EvpMdCtxFree { void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); } };
struct EvpCipherCtxFree { void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); } };
// Cleared on free: big numbers may hold private scalars.
struct BnFree { void operator()(BIGNUM* bn) const { BN_clear_free(bn); } };
struct ParamBldFree { void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); } };
struct ParamFree { void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); } };

using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using EvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;
using EvpCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;

// The oldest queued OpenSSL error as text (and clears the queue), or "unknown
// error" when there is none.
std::string openssl_error_text();

}  // namespace vor::crypto
