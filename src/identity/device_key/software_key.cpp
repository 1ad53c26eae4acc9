#include "identity/device_key/software_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypto/crypto.h"
#include "profile/profile.h"

namespace vor::identity {

Result<Bytes> SoftwareKey::sign_digest(ByteView digest) const {
  Result<Bytes> signature = crypto::p256_sign_digest(scalar_.view(), digest);
  if (!signature) return fail("signing failed");
  return signature;
}

Result<SecretBytes> SoftwareKey::pem() const {
  Result<crypto::EvpPkey> key = crypto::p256_private_key_object(scalar_.view());
  if (!key) return fail(std::move(key.error()));
  // A secure-memory BIO wipes the PEM text when it is freed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_secmem()), BIO_free);
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key->get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("encoding the device key failed: " + crypto::openssl_error_text());
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return SecretBytes(Bytes(data, data + size));
}

Result<std::shared_ptr<SoftwareKey>> generate_software_key() {
  crypto::KeyPair pair = crypto::p256_generate();
  if (pair.private_key.empty()) return fail("generating the device key");
  return std::make_shared<SoftwareKey>(std::move(pair.private_key), std::move(pair.public_key));
}

Result<std::shared_ptr<SoftwareKey>> software_key_from_pkcs8(ByteView der) {
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())), PKCS8_PRIV_KEY_INFO_free);
  if (!info || p != der.data() + der.size())
    return fail("invalid device key: " + std::string(info ? "trailing bytes" : crypto::openssl_error_text()));
  crypto::EvpPkey key(EVP_PKCS82PKEY(info.get()));
  if (!key) return fail("invalid device key: " + crypto::openssl_error_text());
  char curve[64] = {};
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, nullptr) != 1 ||
      std::string_view(curve) != "prime256v1")
    return fail("invalid device key: not a P-256 key");
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1)
    return fail("invalid device key: no private key");
  Bytes scalar(32);
  int written = BN_bn2binpad(d, scalar.data(), 32);
  BN_clear_free(d);
  SecretBytes secret(std::move(scalar));
  if (written != 32) return fail("invalid device key: private key out of range");
  Result<Bytes> point = crypto::p256_public(secret.view());
  if (!point) return fail("invalid device key: " + point.error().to_string());
  return std::make_shared<SoftwareKey>(std::move(secret), std::move(*point));
}

Result<void> write_software_key(const SoftwareKey& key, const std::filesystem::path& path,
                                platform::MasterKeyStore& secrets) {
  Result<SecretBytes> pem = key.pem();
  if (!pem) return fail(std::move(pem.error()));
  return profile::write_secret_file(path, pem->view(), secrets);
}

Result<std::shared_ptr<SoftwareKey>> read_software_key(const std::filesystem::path& path,
                                                       platform::MasterKeyStore& secrets) {
  Result<SecretBytes> content = profile::read_secret_file(path, secrets);
  if (!content) return fail(std::move(content.error()));
  Result<Bytes> der = parse_pem(content->view(), "PRIVATE KEY");
  if (!der) return fail(std::move(der.error().context("reading " + path.string())));
  SecretBytes document(std::move(*der));
  return software_key_from_pkcs8(document.view());
}

}  // namespace vor::identity
