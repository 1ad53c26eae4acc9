/*
 * Computes digests, MACs and derived keys with OpenSSL, and compares secrets with libsodium.
 * One-shot hashes share one helper, while Sha256 keeps a running context for data in pieces.
 * HMAC-SHA-256 is the base of HKDF: extract turns input key material into a pseudorandom key with
 * one MAC, and expand chains MACs under that key until enough bytes exist. The fetched digest and
 * the HMAC template are made on first use and kept for the life of the process; each MAC works on
 * a copy of the template and leaves it unchanged.
 */
#include "crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <memory>

namespace vor::crypto {
namespace {

struct MacFree { void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); } };
struct MacCtxFree { void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); } };

Bytes digest(const EVP_MD* md, ByteView data) {
  Bytes out(EVP_MD_get_size(md));
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
  out.resize(length);
  return out;
}

Bytes hmac(const EVP_MD* md, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // An empty key is legal; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t kEmpty = 0;
  HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &length);
  out.resize(length);
  return out;
}

// SHA-256 fetched from the provider once: EVP_sha256() is looked up again on
// every use, which costs as much as hashing a short message.
const EVP_MD* fetched_sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// An HMAC-SHA-256 context with its digest set, copied for each MAC so that
// neither the MAC nor the digest is looked up again.
const EVP_MAC_CTX* hmac_sha256_template() {
  static EVP_MAC_CTX* const ctx = [] {
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    EVP_MAC_CTX* made = EVP_MAC_CTX_new(mac.get());
    // A writable array, since the parameter takes a non-const pointer; the size 0 makes OpenSSL
    // measure the string itself.
    char name[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(made, params);
    return made;
  }();
  return ctx;
}

}  // namespace

Bytes sha256(ByteView data) { return digest(fetched_sha256(), data); }
Bytes sha512(ByteView data) { return digest(EVP_sha512(), data); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), fetched_sha256(), nullptr); }

void Sha256::update(ByteView data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }

Bytes Sha256::digest_so_far() const {
  // Finishing ends a context, so the state is copied and the copy finished; this object can take
  // more data.
  Sha256 copy;
  EVP_MD_CTX_copy_ex(copy.ctx_.get(), ctx_.get());
  return copy.finish();
}

Bytes Sha256::finish() {
  Bytes out(32);
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_.get(), out.data(), &length);
  return out;
}

Bytes hmac_sha256(ByteView key, ByteView data) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_dup(hmac_sha256_template()));
  // An empty key is legal; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t kEmpty = 0;
  // Null parameters leave the digest that came with the copied template in force; only the key is
  // new.
  EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), nullptr);
  EVP_MAC_update(ctx.get(), data.data(), data.size());
  Bytes out(32);
  size_t written = 0;
  EVP_MAC_final(ctx.get(), out.data(), &written, out.size());
  return out;
}

Bytes hkdf_extract_sha256(ByteView salt, ByteView ikm) {
  // Extract is HMAC(salt, ikm); an absent salt is 32 zero bytes.
  if (salt.empty()) {
    const Bytes zeros(32, 0);
    return hmac_sha256(zeros, ikm);
  }
  return hmac_sha256(salt, ikm);
}

Result<Bytes> hkdf_expand_sha256(ByteView prk, ByteView info, std::size_t length) {
  // The block counter is one byte and starts at 1, so at most 255 blocks of 32 bytes, 8160 in all,
  // can be made.
  if (length > 255 * 32) return fail("HKDF output too long");
  Bytes out;
  // Whole blocks are appended, up to 31 bytes too many; the extra room avoids reallocations, which
  // would leave copies of the output in freed memory.
  out.reserve(length + 32);
  Bytes block;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    // Each block is the MAC of the previous block, info and the counter; the first has no previous
    // block. For length 42 two blocks give 64 bytes, and the resize below keeps the first 42.
    Bytes input = block;
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(counter);
    block = hmac_sha256(prk, input);
    out.insert(out.end(), block.begin(), block.end());
  }
  secure_wipe(block);
  out.resize(length);
  return out;
}

Result<Bytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  Bytes prk = hkdf_extract_sha256(salt, ikm);
  auto out = hkdf_expand_sha256(prk, info, length);
  secure_wipe(prk);
  return out;
}

Result<Bytes> pbkdf2_sha256(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length) {
  // OpenSSL takes the count as an int, so a value above this limit wouldn't survive the cast.
  if (iterations == 0 || iterations > 0x7fffffffu) return fail("invalid PBKDF2 iteration count");
  Bytes out(length);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                        salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length), out.data()) != 1) {
    return fail("PBKDF2 failed", openssl_error_text());
  }
  return out;
}

Bytes blake2s256(ByteView data) { return digest(EVP_blake2s256(), data); }

Bytes blake2s_keyed(ByteView key, ByteView data, std::size_t out_length) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr));
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  size_t size = out_length;
  // The output length is an input to BLAKE2 itself: a 16-byte MAC isn't the first half of the
  // 32-byte one.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx.get(), key.data(), key.size(), params);
  EVP_MAC_update(ctx.get(), data.data(), data.size());
  Bytes out(out_length);
  size_t written = 0;
  EVP_MAC_final(ctx.get(), out.data(), &written, out.size());
  out.resize(written);
  return out;
}

Bytes hmac_blake2s(ByteView key, ByteView data) { return hmac(EVP_blake2s256(), key, data); }

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Empty views may hold null pointers, so they're settled before the comparison.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vor::crypto
