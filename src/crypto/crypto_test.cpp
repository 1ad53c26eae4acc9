/*
 * Checks the hash, AEAD, elliptic-curve and RSA functions against published vectors, against each
 * other and against OpenSSL's own encoding. Known answers pin the exact bytes, and cross-checks
 * then carry that to forms without a vector of their own, such as the ChaCha context kept per key
 * or AES-GCM into a caller's buffer. Refusal checks fix which inputs must give an error or false.
 * The tests share no state. ASSERT guards results that later lines dereference, so a failure ends
 * the test there.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>

#include "base/base64.h"

namespace vor::crypto {
namespace {

// For literals in these tests: the result is unwrapped on the spot, so bad hex has no error path
// of its own.
Bytes hex(std::string_view text) { return from_hex(text).value(); }

TEST(Hash, KnownAnswers) {
  EXPECT_EQ(sha256(as_bytes("abc")), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // HMAC-SHA256, RFC 4231 case 2.
  EXPECT_EQ(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?")),
            hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  // HKDF-SHA256, RFC 5869 case 1.
  auto okm = hkdf_sha256(hex("000102030405060708090a0b0c"), hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                         hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  // 42 bytes are one whole 32-byte HMAC block and 10 bytes of a second, so this covers both the
  // chaining and the cut at the end.
  EXPECT_EQ(*okm, hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
  // HKDF counts its blocks in one byte, which caps the output at 255 * 32 = 8160 bytes; 8161 must
  // fail.
  EXPECT_FALSE(hkdf_expand_sha256(Bytes(32), {}, 255 * 32 + 1));
  auto derived = pbkdf2_sha256(as_bytes("password"), as_bytes("salt"), 1, 32);
  ASSERT_TRUE(derived);
  EXPECT_EQ(*derived, hex("120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"));
  EXPECT_EQ(blake2s256({}), hex("69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"));
  Sha256 streaming;
  streaming.update(as_bytes("a"));
  // Reading the digest midway must leave the running state as it was: "bc" is added afterwards and
  // the end result still has to be the hash of "abc".
  EXPECT_EQ(streaming.digest_so_far(), sha256(as_bytes("a")));
  streaming.update(as_bytes("bc"));
  EXPECT_EQ(streaming.finish(), sha256(as_bytes("abc")));
}

TEST(Hash, KeyedBlake2sMatchesItsDefinition) {
  // Keyed BLAKE2s of "abc" under the key 00..1f with a 32-byte output
  // (BLAKE2 reference keyed vectors use this key).
  Bytes key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<std::uint8_t>(i));
  // The message is empty here, so the padded key block is all that gets hashed.
  EXPECT_EQ(blake2s_keyed(key, {}, 32), hex("48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"));
  // A shorter output is its own hash (the length is a parameter), not a prefix.
  EXPECT_EQ(blake2s_keyed(key, as_bytes("abc"), 16), hex("61ba5f165c194692e09d12520cc4c74a"));
  EXPECT_TRUE(constant_time_equal(as_bytes("abc"), as_bytes("abc")));
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("abd")));
  // Inputs of unequal length compare as different, even when one is a prefix of the other.
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("ab")));
}

TEST(Aead, ChaChaPolyRfc8439) {
  const Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = hex("070000004041424344454647");
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  auto sealed = chacha20poly1305_seal(key, nonce, aad, as_bytes(text));
  ASSERT_TRUE(sealed);
  // The tag is computed over the AAD and the ciphertext, so matching these 16 bytes also vouches
  // for the ciphertext in front of them.
  EXPECT_EQ(Bytes(sealed->end() - 16, sealed->end()), hex("1ae10b594f09e26a7e902ecbd0600691"));
  auto opened = chacha20poly1305_open(key, nonce, aad, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_text(*opened), text);
}

// One context per key and direction, many nonces: each packet must come out as
// the one-shot form (checked against RFC 8439 above) makes it, in place or
// from one buffer into another.
TEST(Aead, ChaChaPolyKeyMatchesTheOneShotForm) {
  const Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto sealer = ChaCha20Poly1305Key::create(key, ChaCha20Poly1305Key::Use::Seal);
  auto opener = ChaCha20Poly1305Key::create(key, ChaCha20Poly1305Key::Use::Open);
  ASSERT_TRUE(sealer && opener);
  // Size 0 gives a tag with no ciphertext, and 63 and 64 sit on either side of the end of
  // ChaCha20's first 64-byte block.
  for (std::size_t size : {0u, 1u, 63u, 64u, 1380u, 1396u, 65519u}) {
    Bytes nonce(12, 0);
    // Only the low byte of the size is kept, yet the nonces still differ: 1380 gives 0x64, 1396
    // gives 0x74 and 65519 gives 0xef. A size added to the list should keep its low byte unique,
    // so that no nonce repeats under this key.
    nonce[4] = static_cast<std::uint8_t>(size);
    Bytes plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes expected = *chacha20poly1305_seal(key, nonce, {}, plain);
    std::array<std::uint8_t, 16> tag{};
    Bytes data = plain;
    // In place: the same bytes are input and output. The tag comes back separately and is appended
    // below to get the layout of the one-shot form.
    ASSERT_TRUE(sealer->seal(nonce, data, data, tag)) << size;
    Bytes sealed = data;
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    EXPECT_EQ(sealed, expected) << size;
    Bytes apart(size);
    ASSERT_TRUE(sealer->seal(nonce, plain, apart, tag)) << size;
    EXPECT_EQ(apart, data) << size;
    // The tag was written again by the second seal, but the same key, nonce and plaintext give the
    // same tag, so it fits both `data` and `apart`.
    ASSERT_TRUE(opener->open(nonce, data, data, tag)) << size;
    EXPECT_EQ(data, plain) << size;
    Bytes opened(size);
    ASSERT_TRUE(opener->open(nonce, apart, opened, tag)) << size;
    EXPECT_EQ(opened, plain) << size;
  }
  Bytes data = to_bytes("a packet");
  std::array<std::uint8_t, 16> tag{};
  ASSERT_TRUE(sealer->seal(Bytes(12, 9), data, data, tag));
  tag[0] ^= 1;
  // Filled with 0x55 so that the zeros expected below can only come from the wipe, not from a
  // fresh buffer.
  Bytes opened(data.size(), 0x55);
  EXPECT_EQ(opener->open(Bytes(12, 9), data, opened, tag).error().to_string(), "decryption failed");
  EXPECT_EQ(opened, Bytes(8, 0));  // nothing of the forged plaintext is left
  EXPECT_FALSE(opener->seal(Bytes(12, 9), data, data, tag));  // one direction per key
  EXPECT_FALSE(sealer->seal(Bytes(11, 9), data, data, tag));
  EXPECT_FALSE(ChaCha20Poly1305Key::create(Bytes(31), ChaCha20Poly1305Key::Use::Seal));
  // Buffers of another size, or partly overlapping, are refused before any
  // byte is written.
  Bytes shorter(7);
  // `data` has 8 bytes and the output 7.
  EXPECT_FALSE(sealer->seal(Bytes(12, 9), data, shorter, tag));
  Bytes both(16, 1);
  // The source is bytes 0 to 7 and the destination bytes 4 to 11. Both are 8 long, so the sizes
  // agree and the shared bytes 4 to 7 are the reason to refuse.
  EXPECT_FALSE(sealer->seal(Bytes(12, 9), ByteView(both).first(8), std::span(both).subspan(4, 8), tag));
  EXPECT_EQ(both, Bytes(16, 1));
}

// Runs the same checks over the three one-shot AEADs, which works because they share one
// signature. The bad sizes are chosen to be wrong for each of them.
TEST(Aead, TamperingAndBadSizesAreRefused) {
  const Bytes key(32, 7), nonce12(12, 1), nonce24(24, 2);
  struct Case {
    const char* name;
    Result<Bytes> (*seal)(ByteView, ByteView, ByteView, ByteView);
    Result<Bytes> (*open)(ByteView, ByteView, ByteView, ByteView);
    Bytes nonce;
  };
  const Case cases[] = {
      {"aes-gcm", aes_gcm_seal, aes_gcm_open, nonce12},
      {"chacha", chacha20poly1305_seal, chacha20poly1305_open, nonce12},
      {"xchacha", xchacha20poly1305_seal, xchacha20poly1305_open, nonce24},
  };
  for (const auto& c : cases) {
    auto sealed = c.seal(key, c.nonce, as_bytes("ad"), as_bytes("secret"));
    ASSERT_TRUE(sealed) << c.name;
    EXPECT_TRUE(c.open(key, c.nonce, as_bytes("ad"), *sealed)) << c.name;
    Bytes flipped = *sealed;
    // Changes the ciphertext, not the tag: "secret" seals to 22 bytes, of which the first 6 are
    // ciphertext.
    flipped[0] ^= 1;
    EXPECT_EQ(c.open(key, c.nonce, as_bytes("ad"), flipped).error().to_string(), "decryption failed") << c.name;
    EXPECT_FALSE(c.open(key, c.nonce, as_bytes("other"), *sealed)) << c.name;
    // Shorter than a tag, so it must be refused before 16 is subtracted from the size, which would
    // wrap around.
    EXPECT_FALSE(c.open(key, c.nonce, as_bytes("ad"), Bytes(5))) << c.name;
    EXPECT_FALSE(c.seal(Bytes(31), c.nonce, {}, {})) << c.name;
    // 11 bytes fit neither the 12-byte nonces nor the 24-byte one.
    EXPECT_FALSE(c.seal(key, Bytes(11), {}, {})) << c.name;
  }
}

TEST(Aead, AesGcmIntoCallerBuffers) {
  const Bytes key(32, 7), nonce(12, 1);
  const Bytes plain = to_bytes("reused buffer");
  // Exactly 13 + 16 = 29 bytes; the 0xee filling stands for what an earlier use left in the
  // buffer.
  Bytes sealed(plain.size() + 16, 0xee);
  ASSERT_TRUE(aes_gcm_seal_into(key, nonce, as_bytes("ad"), plain, sealed));
  EXPECT_EQ(sealed, *aes_gcm_seal(key, nonce, as_bytes("ad"), plain));
  Bytes opened(plain.size(), 0xee);
  ASSERT_TRUE(aes_gcm_open_into(key, nonce, as_bytes("ad"), sealed, opened));
  EXPECT_EQ(opened, plain);
  // A wrong tag leaves nothing of the partial plaintext behind.
  sealed.back() ^= 1;
  EXPECT_EQ(aes_gcm_open_into(key, nonce, as_bytes("ad"), sealed, opened).error().to_string(), "decryption failed");
  // `opened` held the correct plaintext from the call before, so zeros here show that the failed
  // call cleared it.
  EXPECT_EQ(opened, Bytes(plain.size(), 0));
  // 12 bytes, where opening needs 13 and sealing needs 29.
  Bytes short_out(plain.size() - 1);
  EXPECT_FALSE(aes_gcm_open_into(key, nonce, as_bytes("ad"), sealed, short_out));
  EXPECT_FALSE(aes_gcm_seal_into(key, nonce, {}, plain, short_out));
}

TEST(Aead, AesGcmAndCbcKnownAnswers) {
  // AES-128-GCM, the GCM paper's test case 2 (zero key, zero nonce, one zero block).
  auto sealed = aes_gcm_seal(Bytes(16), Bytes(12), {}, Bytes(16));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, hex("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"));
  // AES-256-CBC, NIST SP 800-38A F.2.5 first block.
  const Bytes key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  auto cbc = aes256_cbc_encrypt(key, iv, hex("6bc1bee22e409f96e93d7e117393172a"));
  ASSERT_TRUE(cbc);
  EXPECT_EQ(*cbc, hex("f58c4c04d6e5f1ba779eabfb5f7bfbd6"));
  EXPECT_EQ(*aes256_cbc_decrypt(key, iv, *cbc), hex("6bc1bee22e409f96e93d7e117393172a"));
  // CBC adds no padding here, so 15 bytes cannot be encrypted.
  EXPECT_FALSE(aes256_cbc_encrypt(key, iv, Bytes(15)));
}

TEST(Ec, X25519AndEd25519KnownAnswers) {
  // RFC 7748 section 6.1.
  const Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob_public = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(*x25519_public(alice), hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(x25519(alice, bob_public)->bytes(),
            hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  EXPECT_FALSE(x25519(alice, Bytes(32, 0)));  // low-order point
  // With Alice's public key given, the same secret and the same refusal.
  const Bytes alice_public = *x25519_public(alice);
  EXPECT_EQ(x25519(alice, alice_public, bob_public)->bytes(), x25519(alice, bob_public)->bytes());
  EXPECT_FALSE(x25519(alice, alice_public, Bytes(32, 0)));
  EXPECT_FALSE(x25519(alice, Bytes(31, 1), bob_public));
  // RFC 8032 section 7.1, test 1.
  const Bytes seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Bytes pub = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(*ed25519_public(seed), pub);
  // The RFC's first test signs an empty message. Ed25519 signatures are deterministic, so the
  // result can be compared byte for byte.
  auto sig = ed25519_sign(seed, {});
  ASSERT_TRUE(sig);
  EXPECT_EQ(*sig, hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
                      "6bd25bf5f0595bbe24655141438e7a100b"));
  EXPECT_TRUE(ed25519_verify(pub, {}, *sig));
  EXPECT_FALSE(ed25519_verify(pub, as_bytes("x"), *sig));
  auto pair = ed25519_generate();
  EXPECT_TRUE(ed25519_verify(pair.public_key, as_bytes("m"), *ed25519_sign(pair.private_key.view(), as_bytes("m"))));
}

TEST(Ec, P256SignVerifyAgreeAndSignatureForms) {
  auto a = p256_generate();
  // The second pair serves as the wrong key for verifying and as the peer for key agreement.
  auto b = p256_generate();
  ASSERT_EQ(a.public_key.size(), 65u);
  EXPECT_EQ(*p256_public(a.private_key.view()), a.public_key);
  auto sig = p256_sign(a.private_key.view(), as_bytes("hello"));
  ASSERT_TRUE(sig);
  // ECDSA draws a random number for each signature, so the bytes differ between runs and are
  // checked by verifying, not against a constant.
  EXPECT_TRUE(p256_verify(a.public_key, as_bytes("hello"), *sig));
  EXPECT_FALSE(p256_verify(b.public_key, as_bytes("hello"), *sig));
  // The message and digest forms must be interchangeable when the digest is the message's SHA-256,
  // in both directions.
  EXPECT_TRUE(p256_verify_digest(a.public_key, sha256(as_bytes("hello")), *sig));
  auto digest_sig = p256_sign_digest(a.private_key.view(), sha256(as_bytes("x")));
  ASSERT_TRUE(digest_sig);
  EXPECT_TRUE(p256_verify(a.public_key, as_bytes("x"), *digest_sig));

  auto ab = p256_ecdh(a.private_key.view(), b.public_key);
  auto ba = p256_ecdh(b.private_key.view(), a.public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->bytes(), ba->bytes());

  Bytes off_curve = a.public_key;
  // Byte 64 is the last byte of y. Only two y values fit a given x, so changing its lowest bit
  // takes the point off the curve.
  off_curve[64] ^= 1;
  EXPECT_FALSE(p256_ecdh(a.private_key.view(), off_curve));
  EXPECT_FALSE(p256_public(Bytes(32, 0)));
  EXPECT_FALSE(p256_public(Bytes(32, 0xff)));  // above the group order

  auto rs = ecdsa_rs_from_der(*sig);
  ASSERT_TRUE(rs);
  auto der = ecdsa_der_from_rs(ByteView(*rs).first(32), ByteView(*rs).last(32));
  // DER has a single encoding for each pair of numbers, so going to r and s and back must restore
  // the same bytes.
  EXPECT_EQ(*der, *sig);
  // A short r (as a TPM may return it) is padded, giving the same signature.
  Bytes short_r = {0x01};
  auto short_der = ecdsa_der_from_rs(short_r, ByteView(*rs).last(32));
  // r fills bytes 0 to 31, so the single byte 0x01 lands at index 31 behind 31 zeros.
  EXPECT_EQ(ecdsa_rs_from_der(*short_der)->at(31), 0x01);
  Bytes trailing = *sig;
  trailing.push_back(0);
  EXPECT_FALSE(ecdsa_rs_from_der(trailing));
  EXPECT_FALSE(ecdsa_der_from_rs(Bytes(33, 1), Bytes(32, 1)));
}

// RSA numbers come as the TPM gives them: big-endian, with leading zeros. The
// key they make is the same as OpenSSL's own, and its DER holds each number
// as an unsigned integer.
TEST(Rsa, PublicKeyFromNumbers) {
  EvpPkey generated(EVP_RSA_gen(1024));
  ASSERT_TRUE(generated);
  BIGNUM* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(generated.get(), OSSL_PKEY_PARAM_RSA_N, &raw), 1);
  Bn n(raw);
  // One byte more than the number needs, and the number is written from the second byte on, which
  // leaves a leading zero.
  Bytes modulus(static_cast<std::size_t>(BN_num_bytes(n.get())) + 1, 0);
  BN_bn2bin(n.get(), modulus.data() + 1);
  // The first call only measures. The second moves the pointer it is given, hence a separate
  // `cursor`.
  Bytes theirs(static_cast<std::size_t>(i2d_PUBKEY(generated.get(), nullptr)));
  unsigned char* cursor = theirs.data();
  i2d_PUBKEY(generated.get(), &cursor);
  // The exponent bytes spell 65537, the default of EVP_RSA_gen, with a zero in front.
  EXPECT_EQ(*rsa_public_key_der(modulus, Bytes{0x00, 0x01, 0x00, 0x01}), theirs);

  // Leading zeros go; a top bit set gets one zero byte in front.
  auto small = rsa_public_key_der(Bytes{0x00, 0x00, 0x80}, Bytes{0x03});
  ASSERT_TRUE(small) << small.error().to_string();
  // The pattern is two DER integers, 02 02 00 80 and 02 01 03. A match spans all 7 bytes; without
  // one the range is empty.
  EXPECT_EQ(std::ranges::search(*small, Bytes{0x02, 0x02, 0x00, 0x80, 0x02, 0x01, 0x03}).size(), 7u);
}

}  // namespace
}  // namespace vor::crypto
