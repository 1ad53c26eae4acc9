/*
 * Encrypts and decrypts byte buffers with AES-GCM, ChaCha20-Poly1305 and XChaCha20-Poly1305, plus
 * plain AES-256-CBC. The public functions check key and nonce sizes, then pass to shared helpers
 * over OpenSSL, or to libsodium for XChaCha20. Sealed data is the ciphertext followed by a 16-byte
 * tag, except in ChaCha20Poly1305Key, which keeps the tag apart and reuses one keyed context for
 * many messages. Nonces come from the caller, who must not seal twice with the same key and nonce.
 */
#include "crypto/aead.h"

#include <climits>
#include <cstdint>

#include <openssl/evp.h>
#include <sodium.h>

#include "crypto/openssl_ptr.h"

namespace vor::crypto {
namespace {

// Shared by AES-GCM and ChaCha20-Poly1305 here; it sets both the layout of sealed data and the
// length asked of OpenSSL.
constexpr std::size_t kTagSize = 16;

// Writes ciphertext and tag into `out`, which is exactly plaintext + tag long.
Result<void> evp_seal_into(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                           std::span<std::uint8_t> out) {
  // For a plaintext of 5 bytes `out` must have 21: ciphertext in bytes 0 to 4, tag in 5 to 20.
  if (out.size() != plaintext.size() + kTagSize) return fail("encryption failed", "output size mismatch");
  // OpenSSL takes lengths as int, so a larger size would be mangled by the casts below.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) || aad.size() > static_cast<std::size_t>(INT_MAX)) {
    return fail("encryption failed", "input too long");
  }
  EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  // The order matters. The cipher is chosen first, then the nonce length, and only then are key
  // and nonce read, since the length tells how many nonce bytes to take. Additional data goes in
  // with a null output before any plaintext. The tag exists only after the final call. The first
  // step that fails ends the chain.
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1) {
    return fail("encryption failed", openssl_error_text());
  }
  return {};
}

// Makes a buffer of the exact size evp_seal_into demands, so its size check can't fail from here.
Result<Bytes> evp_seal(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  Bytes out(plaintext.size() + kTagSize);
  if (auto sealed = evp_seal_into(cipher, key, nonce, aad, plaintext, out); !sealed) return fail(sealed.error());
  return out;
}

// Writes the plaintext into `out`, which is exactly sealed - tag long; wiped
// when the tag doesn't match.
Result<void> evp_open_into(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView aad, ByteView sealed,
                           std::span<std::uint8_t> out) {
  // Must come before the subtraction: with 10 bytes, 10 - 16 would wrap round to a huge unsigned
  // size.
  if (sealed.size() < kTagSize) return fail("decryption failed");
  const std::size_t text_size = sealed.size() - kTagSize;
  if (out.size() != text_size) return fail("decryption failed", "output size mismatch");
  if (text_size > static_cast<std::size_t>(INT_MAX) || aad.size() > static_cast<std::size_t>(INT_MAX)) {
    return fail("decryption failed", "input too long");
  }
  EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  // OpenSSL copies the expected tag and never writes through this pointer.
  void* tag = const_cast<std::uint8_t*>(sealed.data() + text_size);
  // Mirrors the sealing order, but the expected tag has to be set before the final call, which is
  // where it is compared. Until then the bytes in `out` are unverified.
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &length, sealed.data(), static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &length) != 1) {
    // The update step may already have written plaintext that failed the check, so nothing of it
    // is left to the caller. The size errors above return earlier and leave `out` untouched.
    secure_wipe(out.data(), out.size());
    return fail("decryption failed");
  }
  return {};
}

Result<Bytes> evp_open(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  // Repeated from evp_open_into because the buffer size is worked out before that runs; 28 sealed
  // bytes give a buffer of 12.
  if (sealed.size() < kTagSize) return fail("decryption failed");
  Bytes out(sealed.size() - kTagSize);
  if (auto opened = evp_open_into(cipher, key, nonce, aad, sealed, out); !opened) return fail(opened.error());
  return out;
}

// The key length picks the variant: 16 bytes give AES-128, 32 give AES-256, and 24 is refused. The
// cipher returned belongs to OpenSSL and must not be freed.
Result<const EVP_CIPHER*> aes_gcm_cipher(ByteView key, ByteView nonce) {
  if (key.size() != 16 && key.size() != 32) return fail("invalid key length");
  if (nonce.size() != 12) return fail("invalid nonce length");
  return key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
}

// The key is judged first, so when both sizes are wrong the error names the key.
Result<void> check_sizes(ByteView key, std::size_t key_size, ByteView nonce, std::size_t nonce_size) {
  if (key.size() != key_size) return fail("invalid key length");
  if (nonce.size() != nonce_size) return fail("invalid nonce length");
  return {};
}

// One routine for both directions. CBC has no tag and padding is off, so decrypting with a wrong
// key gives other bytes rather than an error.
Result<Bytes> aes_cbc(bool encrypt, ByteView key, ByteView iv, ByteView data) {
  if (auto ok = check_sizes(key, 32, iv, 16); !ok) return fail(ok.error());
  // With padding off OpenSSL can't finish a partial block: 32 bytes pass, 20 are refused here.
  if (data.size() % 16 != 0) return fail("data is not a whole number of blocks");
  EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  // One spare block, as OpenSSL may want room beyond the input length; the resize below cuts it
  // off. 32 bytes of data get a buffer of 48 and a result of 32.
  Bytes out(data.size() + 16);
  int length = 0, final_length = 0;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &length, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + length, &final_length) != 1) {
    return fail("AES-CBC failed", openssl_error_text());
  }
  out.resize(static_cast<std::size_t>(length + final_length));
  return out;
}

// One buffer into another of the same size, or in place: OpenSSL's stream
// ciphers take the same pointer for both, not a partial overlap.
bool usable_buffers(ByteView in, std::span<const std::uint8_t> out) {
  if (in.size() != out.size() || in.size() > static_cast<std::size_t>(INT_MAX)) return false;
  // Compared as integers, since ordering pointers into unrelated buffers has no defined result in
  // C++.
  const auto a = reinterpret_cast<std::uintptr_t>(in.data());
  const auto b = reinterpret_cast<std::uintptr_t>(out.data());
  // With 16 input bytes at address 100, an output at 100 is in place, and at 84 or 116 it just
  // touches; at 108 it overlaps in part and is refused.
  return a == b || a + in.size() <= b || b + out.size() <= a;
}

}  // namespace

Result<Bytes> aes_gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  auto cipher = aes_gcm_cipher(key, nonce);
  if (!cipher) return fail(cipher.error());
  return evp_seal(*cipher, key, nonce, aad, plaintext);
}

// For callers with their own buffer: `out` must be exactly 16 bytes longer than the plaintext, not
// merely large enough.
Result<void> aes_gcm_seal_into(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                               std::span<std::uint8_t> out) {
  auto cipher = aes_gcm_cipher(key, nonce);
  if (!cipher) return fail(cipher.error());
  return evp_seal_into(*cipher, key, nonce, aad, plaintext, out);
}

// A wrong key or nonce size is named in the error, while a short input and a tag mismatch both
// read "decryption failed".
Result<Bytes> aes_gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  auto cipher = aes_gcm_cipher(key, nonce);
  if (!cipher) return fail(cipher.error());
  return evp_open(*cipher, key, nonce, aad, sealed);
}

// `out` must be exactly 16 bytes shorter than `sealed`. Its content means something only when the
// call succeeds.
Result<void> aes_gcm_open_into(ByteView key, ByteView nonce, ByteView aad, ByteView sealed,
                               std::span<std::uint8_t> out) {
  auto cipher = aes_gcm_cipher(key, nonce);
  if (!cipher) return fail(cipher.error());
  return evp_open_into(*cipher, key, nonce, aad, sealed, out);
}

// The nonce has 12 bytes here; the 24-byte kind belongs to xchacha20poly1305_seal.
Result<Bytes> chacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  if (auto ok = check_sizes(key, 32, nonce, 12); !ok) return fail(ok.error());
  return evp_seal(EVP_chacha20_poly1305(), key, nonce, aad, plaintext);
}

Result<Bytes> chacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  if (auto ok = check_sizes(key, 32, nonce, 12); !ok) return fail(ok.error());
  return evp_open(EVP_chacha20_poly1305(), key, nonce, aad, sealed);
}

// Freeing the context also clears the key held in it.
void ChaCha20Poly1305Key::ContextFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

// Expects a context that create has already keyed for the same direction as `use`.
ChaCha20Poly1305Key::ChaCha20Poly1305Key(std::unique_ptr<evp_cipher_ctx_st, ContextFree> ctx, Use use)
    : ctx_(std::move(ctx)), use_(use) {}

// Sets cipher, key and direction once and leaves the nonce out, so that seal and open need to
// supply only a nonce per message.
Result<ChaCha20Poly1305Key> ChaCha20Poly1305Key::create(ByteView key, Use use) {
  if (key.size() != 32) return fail("invalid key length");
  std::unique_ptr<evp_cipher_ctx_st, ContextFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), EVP_chacha20_poly1305(), key.data(), nullptr, use == Use::Seal ? 1 : 0,
                                 nullptr) != 1) {
    return fail("encryption failed", openssl_error_text());
  }
  return ChaCha20Poly1305Key(std::move(ctx), use);
}

// No additional data is taken, and the tag goes to its own buffer, so the ciphertext is as long as
// the plaintext. Each call changes the shared context, so one object must not be used by two
// threads at once.
Result<void> ChaCha20Poly1305Key::seal(ByteView nonce, ByteView plaintext, std::span<std::uint8_t> ciphertext,
                                       std::span<std::uint8_t, 16> tag) {
  if (use_ != Use::Seal || nonce.size() != 12 || !usable_buffers(plaintext, ciphertext)) {
    return fail("encryption failed", "wrong use or sizes");
  }
  int length = 0;
  // Null cipher and key keep those from create; the new nonce starts a new message. The tag can be
  // read only after the final call.
  if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), 1, nullptr) != 1 ||
      EVP_CipherUpdate(ctx_.get(), ciphertext.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) !=
          1 ||
      EVP_CipherFinal_ex(ctx_.get(), ciphertext.data() + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, tag.data()) != 1) {
    return fail("encryption failed", openssl_error_text());
  }
  return {};
}

Result<void> ChaCha20Poly1305Key::open(ByteView nonce, ByteView ciphertext, std::span<std::uint8_t> plaintext,
                                       ByteView tag) {
  // The tag's size is checked at run time because a view can have any length, while seal's 16-byte
  // span fixes it by type. A refusal here leaves both buffers as they were.
  if (use_ != Use::Open || nonce.size() != 12 || tag.size() != kTagSize || !usable_buffers(ciphertext, plaintext)) {
    return fail("decryption failed");
  }
  int length = 0;
  // OpenSSL copies the expected tag and never writes through this pointer.
  void* expected = const_cast<std::uint8_t*>(tag.data());
  if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), 0, nullptr) != 1 ||
      EVP_CipherUpdate(ctx_.get(), plaintext.data(), &length, ciphertext.data(), static_cast<int>(ciphertext.size())) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, expected) != 1 ||
      EVP_CipherFinal_ex(ctx_.get(), plaintext.data() + length, &length) != 1) {
    // When opening in place this is the ciphertext's buffer too, so after a failure the message
    // can't be tried again from it.
    secure_wipe(plaintext.data(), plaintext.size());
    return fail("decryption failed");
  }
  return {};
}

// Takes a 32-byte key and a 24-byte nonce, long enough to be drawn at random for each message.
Result<Bytes> xchacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  if (auto ok = check_sizes(key, crypto_aead_xchacha20poly1305_ietf_KEYBYTES, nonce,
                            crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
      !ok) {
    return fail(ok.error());
  }
  Bytes out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long length = 0;
  // The null argument is a secret nonce, which this construction doesn't use. libsodium writes the
  // tag right behind the ciphertext, the same layout as the OpenSSL helpers give.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &length, plaintext.data(), plaintext.size(), aad.data(),
                                             aad.size(), nullptr, nonce.data(), key.data());
  out.resize(length);
  return out;
}

Result<Bytes> xchacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  if (auto ok = check_sizes(key, crypto_aead_xchacha20poly1305_ietf_KEYBYTES, nonce,
                            crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
      !ok) {
    return fail(ok.error());
  }
  // Keeps the subtraction below from wrapping round; an input of just the tag is allowed and opens
  // to an empty text.
  if (sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return fail("decryption failed");
  Bytes out(sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long length = 0;
  // A non-zero return means the tag didn't match; the local buffer is then dropped and the caller
  // gets only the error.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &length, nullptr, sealed.data(), sealed.size(),
                                                 aad.data(), aad.size(), nonce.data(), key.data()) != 0) {
    return fail("decryption failed");
  }
  out.resize(length);
  return out;
}

// Nothing is padded or stripped in either direction, so the caller adds and removes any padding
// and the length stays the same.
Result<Bytes> aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView data) { return aes_cbc(true, key, iv, data); }
Result<Bytes> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView data) { return aes_cbc(false, key, iv, data); }

}  // namespace vor::crypto
