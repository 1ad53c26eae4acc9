/*
 * Builds an RSA public key by handing its two numbers to OpenSSL as provider parameters, and
 * encodes it as DER through the same key object.
 */
#include "crypto/rsa.h"

#include <openssl/core_names.h>
#include <openssl/x509.h>

namespace vor::crypto {

Result<EvpPkey> rsa_public_key_object(ByteView modulus, ByteView exponent) {
  Bn n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  Bn e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return fail("invalid RSA public key", openssl_error_text());
  // The builder holds n and e by reference until this call, so both must still be alive here.
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return fail("invalid RSA public key", openssl_error_text());
  return EvpPkey(raw);
}

Result<Bytes> rsa_public_key_der(ByteView modulus, ByteView exponent) {
  Result<EvpPkey> key = rsa_public_key_object(modulus, exponent);
  if (!key) return fail(std::move(key.error()));
  // The first call, without a buffer, only measures the encoding.
  const int length = i2d_PUBKEY(key->get(), nullptr);
  if (length <= 0) return fail("invalid RSA public key", openssl_error_text());
  Bytes out(static_cast<std::size_t>(length));
  // i2d_PUBKEY moves the pointer it's given past what it wrote, so it gets a copy of the buffer's
  // start.
  unsigned char* cursor = out.data();
  if (i2d_PUBKEY(key->get(), &cursor) != length) return fail("invalid RSA public key", openssl_error_text());
  return out;
}

}  // namespace vor::crypto
