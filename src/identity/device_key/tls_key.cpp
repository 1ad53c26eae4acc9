// TLS client signatures through the device key. OpenSSL signs with a key
// whose EC_KEY method hands the digest to DeviceKey::sign_digest; such a
// "foreign" key stays on OpenSSL's legacy signing path, so the private key
// is never needed in memory (a TPM key never leaves the TPM).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

#include "crypto/crypto.h"
#include "identity/device_key/device_key.h"
#include "net/tls.h"

namespace vor::identity {
namespace {

int key_index = -1;
EC_KEY_METHOD* device_method = nullptr;

const DeviceKey* device_key_of(const EC_KEY* ec) {
  auto* holder = static_cast<SharedDeviceKey*>(EC_KEY_get_ex_data(ec, key_index));
  return holder ? holder->get() : nullptr;
}

void free_holder(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<SharedDeviceKey*>(ptr); }

// A refusal is handed to the TLS layer, so the request that needed the
// signature reports the key's own reason rather than a bare library code.
Result<Bytes> sign_with(const EC_KEY* ec, const unsigned char* digest, int length) {
  const DeviceKey* key = device_key_of(ec);
  Result<Bytes> signature = key && length >= 0 ? key->sign_digest(ByteView(digest, static_cast<std::size_t>(length)))
                                               : fail("no device key");
  if (!signature) net::report_signing_failure(signature.error().to_string());
  return signature;
}

int sign(int, const unsigned char* digest, int length, unsigned char* signature, unsigned int* signature_length,
         const BIGNUM*, const BIGNUM*, EC_KEY* ec) {
  Result<Bytes> der = sign_with(ec, digest, length);
  if (!der || der->size() > static_cast<std::size_t>(ECDSA_size(ec))) return 0;
  std::memcpy(signature, der->data(), der->size());
  *signature_length = static_cast<unsigned>(der->size());
  return 1;
}

ECDSA_SIG* sign_sig(const unsigned char* digest, int length, const BIGNUM*, const BIGNUM*, EC_KEY* ec) {
  Result<Bytes> der = sign_with(ec, digest, length);
  if (!der) return nullptr;
  const unsigned char* p = der->data();
  return d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size()));
}

void init_method() {
  key_index = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, free_holder);
  device_method = EC_KEY_METHOD_new(EC_KEY_get_default_method());
  EC_KEY_METHOD_set_sign(device_method, sign, nullptr, sign_sig);
}

}  // namespace

Result<EVP_PKEY*> device_key_as_openssl_key(SharedDeviceKey key) {
  static std::once_flag once;
  std::call_once(once, init_method);
  if (!device_method || key_index < 0) return fail("setting up the device key for TLS failed");

  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  if (!ec) return fail("setting up the device key for TLS failed");
  const Bytes& point = key->public_key();
  if (EC_KEY_set_method(ec, device_method) != 1 || EC_KEY_oct2key(ec, point.data(), point.size(), nullptr) != 1 ||
      EC_KEY_set_ex_data(ec, key_index, new SharedDeviceKey(std::move(key))) != 1) {
    EC_KEY_free(ec);
    return fail("setting up the device key for TLS failed: " + crypto::openssl_error_text());
  }
  EVP_PKEY* pkey = EVP_PKEY_new();
  if (!pkey || EVP_PKEY_assign_EC_KEY(pkey, ec) != 1) {
    EVP_PKEY_free(pkey);
    EC_KEY_free(ec);
    return fail("setting up the device key for TLS failed");
  }
  return pkey;
}

Result<void> use_device_key_for_tls(SSL_CTX* context, SharedDeviceKey key, ByteView certificate_der) {
  Result<net::X509Ptr> certificate = net::parse_certificate_der(certificate_der);
  if (!certificate) return fail("invalid device certificate");
  Result<EVP_PKEY*> pkey = device_key_as_openssl_key(std::move(key));
  if (!pkey) return fail(std::move(pkey.error()));
  crypto::EvpPkey owned(*pkey);
  return net::offer_client_certificate(context, certificate->get(), owned.get());
}

}  // namespace vor::identity
