/*
 * Makes and loads P-256 key pairs through OpenSSL and signs with them. Both factories end with the
 * same three parts: the 32-byte scalar that signing uses, the PKCS#8 document that callers store,
 * and the uncompressed public point. Generation goes from scalar to document and loading from
 * document to scalar, so a stored document gives back a key with the same scalar and point.
 */
#include "identity/authenticator/credential_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "crypto/crypto.h"

namespace vor::authenticator {
namespace {

struct Pkcs8Free { void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); } };

Result<SecretBytes> pkcs8_of(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(EVP_PKEY2PKCS8(key));
  if (!info) return fail("key generation");
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (length <= 0) return fail("key generation");
  Bytes out(der, der + length);
  // i2d allocated this buffer and it holds the private key, so it is wiped as well as freed once
  // copied.
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return SecretBytes(std::move(out));
}

}  // namespace

Result<CredentialKey> CredentialKey::generate() {
  crypto::KeyPair pair = crypto::p256_generate();
  auto object = crypto::p256_private_key_object(pair.private_key.view());
  if (!object) return fail("key generation");
  auto document = pkcs8_of(object->get());
  if (!document) return fail(document.error());
  return CredentialKey(std::move(pair.private_key), std::move(*document), std::move(pair.public_key));
}

Result<CredentialKey> CredentialKey::from_pkcs8(ByteView document) {
  const unsigned char* p = document.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(document.size())));
  // d2i moves p past what it parsed, so extra bytes after the structure are refused too.
  if (!info || p != document.data() + document.size()) return fail("key");
  crypto::EvpPkey key(EVP_PKCS82PKEY(info.get()));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return fail("key");
  char group[32] = {0};
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1 ||
      std::string_view(group) != "prime256v1")
    return fail("key");
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return fail("key");
  crypto::Bn d(raw);
  Bytes scalar(32);
  // Padding keeps leading zeros: a scalar with a zero top byte still fills 32 bytes.
  if (BN_bn2binpad(d.get(), scalar.data(), 32) != 32) return fail("key");
  SecretBytes secret(std::move(scalar));
  // The point is computed from the scalar, not read from the document.
  auto point = crypto::p256_public(secret.view());
  if (!point) return fail("key");
  return CredentialKey(std::move(secret), SecretBytes(Bytes(document.begin(), document.end())), std::move(*point));
}

Result<Bytes> CredentialKey::sign(ByteView message) const {
  auto signature = crypto::p256_sign(scalar_.view(), message);
  if (!signature) return fail("signature");
  return signature;
}

}  // namespace vor::authenticator
