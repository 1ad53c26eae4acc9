/*
 * Checks the PIN protocols against fixed vectors and against each other. Two constant scalars,
 * their public points and the shared ECDH value feed most tests, so derived secrets, MACs and
 * ciphertexts can be compared byte for byte. Where encryption is randomised, the tests decrypt a
 * fixed ciphertext or do a round trip instead. Refused inputs are matched on their exact error
 * text, which shows which check turned them away.
 */
#include "identity/ctap2/pin_protocol.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace vor::ctap2 {
namespace {

Bytes hex(std::string_view h) { return from_hex(h).value(); }

// Two fixed P-256 scalars and their public points; the expected values come
// from an independent implementation.
const Bytes kScalarA = hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
const Bytes kScalarB = hex("0000000000000000000000000000000000000000000000000000000000000007");
const Bytes kAx = hex("60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6");
const Bytes kAy = hex("7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
const Bytes kBx = hex("8e533b6fa0bf7b4625bb30667c01fb607ef9f8b8a80fef5b300628703187b2a3");
const Bytes kBy = hex("73eb1dbde03318366d069f83a6f5900053c73633cb041b21c55e1a86c1f400b4");
const Bytes kZ = hex("aaa093a5fccec23718f3a69b83ef28e6c258a9692e18c43b95e2874e878b2e8e");

// The COSE key of scalar B, playing the authenticator's part. The agreement reads only entries -2
// and -3; the others complete the key's usual form.
cbor::Map key_b() { return cbor::Map{{1, 2}, {3, -25}, {-1, 1}, {-2, kBx}, {-3, kBy}}; }

TEST(PinProtocol, ChoosesTwoOverOne) {
  using P = std::vector<std::uint64_t>;
  EXPECT_EQ(choose_pin_protocol(P{1, 2}), PinUvProtocol::two);
  EXPECT_EQ(choose_pin_protocol(P{2, 1}), PinUvProtocol::two);
  EXPECT_EQ(choose_pin_protocol(P{1}), PinUvProtocol::one);
  // An empty list selects One, whereas a list holding only unknown protocols, as in the next case,
  // selects none.
  EXPECT_EQ(choose_pin_protocol(P{}), PinUvProtocol::one);
  EXPECT_EQ(choose_pin_protocol(P{3}), std::nullopt);
}

TEST(PinProtocol, SharedSecretsMatchKnownAnswers) {
  EXPECT_EQ(pin_protocol_shared_secret(PinUvProtocol::one, kZ)->bytes(),
            hex("05042cad9095649b716dfe58c14a736449ddcff3c3bbbfb71ed5107b2f2afc07"));
  // The first 32 expected bytes are the HMAC key and the second 32 the AES key, so swapping the
  // halves would fail here.
  EXPECT_EQ(pin_protocol_shared_secret(PinUvProtocol::two, kZ)->bytes(),
            hex("d190d27d4135dded845ab76eb4555c0af3d3e66945a4b154e8545f8354b96b6d"
                "b4a9cfe2545f1ff48c94dddef952cbb9ea270f1f2b735b44648238fdc3352876"));
}

TEST(PinProtocol, KeyAgreementGivesTheSameSecretOnBothSides) {
  for (auto protocol : {PinUvProtocol::one, PinUvProtocol::two}) {
    // Side A agrees with B's public key; the COSE key it produces is then the peer key for side B,
    // so the output format is also tested as input.
    auto platform = pin_protocol_key_agreement(protocol, kScalarA, key_b());
    ASSERT_TRUE(platform) << platform.error().to_string();
    EXPECT_EQ(*platform->platform_key.find(-2)->bytes(), kAx);
    EXPECT_EQ(*platform->platform_key.find(-3)->bytes(), kAy);
    EXPECT_EQ(*platform->platform_key.find(3)->int64(), -25);
    auto authenticator = pin_protocol_key_agreement(protocol, kScalarB, platform->platform_key);
    ASSERT_TRUE(authenticator);
    EXPECT_EQ(platform->shared_secret.bytes(), authenticator->shared_secret.bytes());
    // Equal secrets alone could both be wrong in the same way. Comparing with the derivation from
    // kZ also ties the ECDH step to the known value.
    EXPECT_EQ(platform->shared_secret.bytes(), pin_protocol_shared_secret(protocol, kZ)->bytes());
  }
}

TEST(PinProtocol, EncryptAndDecryptKnownAnswers) {
  auto one = pin_protocol_key_agreement(PinUvProtocol::one, kScalarA, key_b()).value();
  // One encrypts under a fixed IV, so its output is repeatable and can be compared directly.
  EXPECT_EQ(pin_protocol_encrypt(one, Bytes(16, 0)).value(), hex("71c9bbffdbc5e95d5569816b3142cc31"));
  EXPECT_EQ(pin_protocol_encrypt(one, Bytes{}).value(), Bytes{});

  auto two = pin_protocol_key_agreement(PinUvProtocol::two, kScalarA, key_b()).value();
  Bytes padded = pad_pin("1234").value();
  // Two draws a random IV, so the known answer runs through decryption: 16 bytes of IV, then 64 of
  // ciphertext, which give the padded PIN.
  EXPECT_EQ(pin_protocol_decrypt(two, hex("000102030405060708090a0b0c0d0e0f3d423dd7edd9cea01a859f0f552432a05a2e88e5987bbcd0"
                                          "64233e08915516f60e8c317312bb9ca5d2b21ea2886babb683d4b6926f972978bec713ce1d2faf5a"))
                .value(),
            padded);
  const Bytes empty = pin_protocol_encrypt(two, Bytes{}).value();
  EXPECT_EQ(empty.size(), 16u);  // the IV alone
  EXPECT_EQ(pin_protocol_decrypt(two, empty).value(), Bytes{});
  // The same plaintext is encrypted twice under the same key, so only the IV can make the results
  // differ.
  const Bytes a = pin_protocol_encrypt(two, padded).value(), b = pin_protocol_encrypt(two, padded).value();
  EXPECT_NE(a, b);  // fresh IVs
  EXPECT_EQ(pin_protocol_decrypt(two, a).value(), padded);
}

TEST(PinProtocol, RefusesPartialBlocks) {
  auto one = pin_protocol_key_agreement(PinUvProtocol::one, kScalarA, key_b()).value();
  auto two = pin_protocol_key_agreement(PinUvProtocol::two, kScalarA, key_b()).value();
  struct Case { const char* name; Result<Bytes> result; const char* error; };
  // Under Two, 15 bytes cannot hold the IV, while 17 leave 1 byte after it. Under One no IV is
  // removed, and 17 itself is not a multiple of 16.
  const Case cases[] = {
      {"15-byte plaintext", pin_protocol_encrypt(one, Bytes(15, 0)), "plaintext is not a whole number of blocks"},
      {"15 bytes under Two", pin_protocol_decrypt(two, Bytes(15, 0)), "ciphertext too short"},
      {"17 bytes under Two", pin_protocol_decrypt(two, Bytes(17, 0)), "ciphertext is not a whole number of blocks"},
      {"17 bytes under One", pin_protocol_decrypt(one, Bytes(17, 0)), "ciphertext is not a whole number of blocks"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().to_string(), c.error) << c.name;
  }
}

TEST(PinProtocol, AuthenticateKnownAnswers) {
  const Bytes one_secret = pin_protocol_shared_secret(PinUvProtocol::one, kZ)->bytes();
  const Bytes two_secret = pin_protocol_shared_secret(PinUvProtocol::two, kZ)->bytes();
  // One's expected MAC is 16 bytes, the truncated half of the HMAC output; Two's below is the full
  // 32.
  EXPECT_EQ(pin_protocol_authenticate(PinUvProtocol::one, one_secret, as_bytes("message")), hex("92779d88d7606566879bdba2699f5c04"));
  // Two keys its MAC with the HMAC half of the 64-byte secret only.
  EXPECT_EQ(pin_protocol_authenticate(PinUvProtocol::two, two_secret, as_bytes("message")),
            hex("10294e8ee25bc7e39aa17131054600fd091d30a288797597d3fc3896cc0a44fa"));
  EXPECT_EQ(pin_protocol_authenticate(PinUvProtocol::two, ByteView(two_secret).first(32), as_bytes("message")),
            pin_protocol_authenticate(PinUvProtocol::two, two_secret, as_bytes("message")));
  // A 16-byte token is a whole HMAC key, not padded or refused: the MAC of
  // an independent HMAC-SHA-256 (openssl dgst -mac HMAC), whole for Two and
  // its first half for One.
  const Bytes short_key(16, 7);
  const Bytes short_key_mac = hex("f0c9edac00715c672ba3b8512946941f6da7172d3ae867817af85489f0a18d96");
  EXPECT_EQ(pin_protocol_authenticate(PinUvProtocol::two, short_key, as_bytes("m")), short_key_mac);
  EXPECT_EQ(pin_protocol_authenticate(PinUvProtocol::one, short_key, as_bytes("m")), Bytes(short_key_mac.begin(), short_key_mac.begin() + 16));
}

TEST(PinProtocol, PadAndHash) {
  // An empty PIN pads to 64 zero bytes: pad_pin sets no minimum length, so a caller that needs one
  // must enforce it.
  EXPECT_EQ(pad_pin("").value(), Bytes(64, 0));
  // The longest PIN accepted: 63 bytes plus one zero make 64. One byte more is refused below,
  // since no padding byte would be left.
  const std::string pin63(63, 'x');
  Bytes expected(pin63.begin(), pin63.end());
  expected.push_back(0);
  EXPECT_EQ(pad_pin(pin63).value(), expected);
  auto too_long = pad_pin(std::string(64, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(), "PIN too long");
  // Only the first 16 bytes of the SHA-256 digest are expected.
  EXPECT_EQ(pin_hash("1234"), hex("03ac674216f3e15c761ee1a5e255f067"));
}

TEST(PinProtocol, ReadsOnlyTheCoordinatesOfACoseKey) {
  struct Case { const char* name; cbor::Map key; const char* error; };
  Bytes off_curve = kBy;
  // Changes the last byte of y from 0xb4 to 0xb5. The length stays 32, so the type and size checks
  // pass and only the curve check can refuse the key.
  off_curve[31] ^= 1;
  // The cases follow the order of the checks in parse_cose_p256_key: presence and type first, then
  // length, then the curve.
  const Case cases[] = {
      {"x is an integer", cbor::Map{{-2, 5}, {-3, kBy}}, "key agreement: not an EC2 key"},
      {"y missing", cbor::Map{{-2, kBx}}, "key agreement: not an EC2 key"},
      {"31-byte y", cbor::Map{{-2, kBx}, {-3, Bytes(31, 1)}}, "key agreement: not a P-256 key"},
      {"off the curve", cbor::Map{{-2, kBx}, {-3, off_curve}}, "key agreement: point not on the curve"},
  };
  for (const auto& c : cases) {
    auto r = parse_cose_p256_key(c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
  // Another kty with a valid point is still accepted.
  EXPECT_TRUE(parse_cose_p256_key(cbor::Map{{1, 99}, {-2, kBx}, {-3, kBy}}));
}

}  // namespace
}  // namespace vor::ctap2
