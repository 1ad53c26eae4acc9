/*
 * Exercises the TPM structure parsers, the certification checks and the credential encoding with
 * inputs built in memory, without a TPM. Small builders write well-formed areas and attestations,
 * and the tests then cut, extend or alter them. Tables of damaged inputs compare the exact error
 * text, which shows which check stopped each one. The certification tests sign with a real RSA key
 * that the fixture creates once and shares, so signatures over altered attestations can be made
 * afresh.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/crypto.h"
#include "identity/tpm/tpm.h"

namespace vor::tpm {
namespace {

// Coordinate lengths, curve and attributes are parameters so that a case can damage one of them
// while the rest stays well formed. The coordinates are filler and need not lie on the curve,
// because the parser checks their sizes and not the point.
Bytes ecc_public(std::size_t x_len = 32, std::size_t y_len = 32, std::uint16_t curve = TPM_ECC_NIST_P256,
                 std::uint32_t attributes = kBoundKeyMask | kUserWithAuth) {
  TpmWriter w;
  w.u16(TPM_ALG_ECC).u16(TPM_ALG_SHA256).u32(attributes).tpm2b({});
  w.u16(TPM_ALG_NULL).u16(TPM_ALG_ECDSA).u16(TPM_ALG_SHA256).u16(curve).u16(TPM_ALG_NULL);
  w.tpm2b(Bytes(x_len, 0x11)).tpm2b(Bytes(y_len, 0x22));
  return w.take();
}

// The key size field stays 2048 whatever the modulus length, since the parser skips that field;
// the 1024-bit case below relies on this.
Bytes rsa_public(ByteView modulus, std::uint32_t exponent, std::uint32_t attributes = kAttestationKeyMask) {
  TpmWriter w;
  w.u16(TPM_ALG_RSA).u16(TPM_ALG_SHA256).u32(attributes).tpm2b({});
  w.u16(TPM_ALG_NULL).u16(TPM_ALG_RSASSA).u16(TPM_ALG_SHA256).u16(2048).u32(exponent).tpm2b(modulus);
  return w.take();
}

// Takes its bytes by value, so the good input it is given stays unchanged for later cases.
Bytes with(Bytes bytes, std::initializer_list<std::uint8_t> extra) {
  bytes.insert(bytes.end(), extra);
  return bytes;
}

TEST(ParseTpmtPublic, EccPoints) {
  // A 31-byte X is one short of its slot, so padding must appear at index 1 and must not shift Y
  // from index 33.
  auto area = parse_tpmt_public(ecc_public(31, 32));
  ASSERT_TRUE(area) << area.error().to_string();
  ASSERT_EQ(area->ecc_point.size(), 65u);
  EXPECT_EQ(area->ecc_point[0], 0x04);
  EXPECT_EQ(area->ecc_point[1], 0x00);  // X left-padded
  EXPECT_EQ(area->ecc_point[2], 0x11);
  EXPECT_EQ(area->ecc_point[33], 0x22);
  EXPECT_EQ(area->attributes, kBoundKeyMask | kUserWithAuth);
}

TEST(ParseTpmtPublic, RsaExponentZeroIs65537) {
  auto area = parse_tpmt_public(rsa_public(Bytes(256, 0xC1), 0));
  ASSERT_TRUE(area);
  EXPECT_EQ(area->rsa_exponent, (Bytes{0x01, 0x00, 0x01}));
  EXPECT_EQ(area->rsa_modulus.size(), 256u);
  // The stored bytes 00 00 00 03 lose their three leading zeros.
  auto three = parse_tpmt_public(rsa_public(Bytes(256, 0xC1), 3));
  EXPECT_EQ(three->rsa_exponent, Bytes{3});
}

TEST(ParseTpmtPublic, DamagedAreas) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // A good area is 88 bytes: 10 up to the empty policy, 10 of algorithms and curve, then two
  // coordinates of 2 + 32. The keyed-hash case stops right after its empty policy, so the header
  // reads succeed and the type is what gets refused.
  Bytes good = ecc_public();
  Bytes rsa = rsa_public(Bytes(256, 1), 0);
  const Case cases[] = {
      {"wrong curve", ecc_public(32, 32, 0x0004), "unsupported ECC curve 0x0004"},
      {"X of 33 bytes", ecc_public(33, 32), "invalid ECC point"},
      {"Y of 33 bytes", ecc_public(32, 33), "invalid ECC point"},
      {"one extra byte", with(good, {0}), "trailing bytes after TPMT_PUBLIC"},
      {"one byte short", Bytes(good.begin(), good.end() - 1), "truncated TPM structure"},
      {"seven bytes", Bytes(good.begin(), good.begin() + 7), "truncated TPM structure"},
      {"auth policy past the end", Bytes{0, 0x23, 0, 0x0B, 0, 0, 0, 0, 0x00, 0x10, 1}, "truncated TPM structure"},
      {"keyed hash", Bytes{0, 0x08, 0, 0x0B, 0, 0, 0, 0, 0, 0}, "unsupported TPM key type 0x0008"},
      {"RSA modulus past the end", Bytes(rsa.begin(), rsa.end() - 10), "truncated TPM structure"},
  };
  for (const Case& c : cases) {
    auto area = parse_tpmt_public(c.bytes);
    // Must stop the test on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(area) << c.name;
    EXPECT_EQ(area.error().to_string(), c.error) << c.name;
  }
}

TEST(TpmObjectName, IsTheAlgorithmAndDigest) {
  Bytes area = ecc_public();
  auto name = tpm_object_name(area);
  ASSERT_TRUE(name);
  Bytes expected = {0x00, 0x0B};
  Bytes digest = crypto::sha256(area);
  expected.insert(expected.end(), digest.begin(), digest.end());
  EXPECT_EQ(*name, expected);

  // Three bytes end in the middle of the name algorithm; the four in the next case just reach it.
  EXPECT_EQ(tpm_object_name(Bytes{0, 0x23, 0}).error().to_string(), "truncated TPMT_PUBLIC");
  EXPECT_EQ(tpm_object_name(Bytes{0, 0x23, 0, 0x04}).error().to_string(), "unsupported name algorithm 0x0004");
}

// The fillers 0x55, 0x66 and 0x77 stand for the fields the parser skips, so a misplaced read would
// return the wrong bytes. With a 34-byte name and a 32-byte nonce the total is 6 + 36 + 34 + 25 +
// 36 + 36 = 173 bytes.
Bytes attest(ByteView name, ByteView extra, std::uint32_t magic = TPM_GENERATED_VALUE,
             std::uint16_t type = TPM_ST_ATTEST_CERTIFY) {
  TpmWriter w;
  w.u32(magic).u16(type).tpm2b(Bytes(34, 0x55)).tpm2b(extra).raw(Bytes(25, 0x66)).tpm2b(name).tpm2b(Bytes(34, 0x77));
  return w.take();
}

TEST(ParseTpmsAttest, CertificationParts) {
  Bytes name(34, 0x01), nonce(32, 0x02);
  Bytes bytes = attest(name, nonce);
  auto info = parse_tpms_attest(bytes);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, name);
  EXPECT_EQ(info->extra_data, nonce);
  EXPECT_EQ(*parse_tpm_attest_header(with(bytes, {9, 9})), bytes.size());  // bytes after are not refused

  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // The clock block covers offsets 76 to 100, so a cut at 80 falls inside it. The five-byte case
  // holds a whole, correct magic and half a type, so it must count as truncated.
  const Case cases[] = {
      {"wrong magic", attest(name, nonce, 0xFF544348), "not a TPM-generated attestation"},
      {"a quote", attest(name, nonce, TPM_GENERATED_VALUE, 0x8018), "not a certification"},
      {"cut in the clock", Bytes(bytes.begin(), bytes.begin() + 80), "truncated TPM structure"},
      {"cut in qualifiedName", Bytes(bytes.begin(), bytes.end() - 1), "truncated TPM structure"},
      {"five bytes", Bytes{0xFF, 0x54, 0x43, 0x47, 0x80}, "truncated TPM structure"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_tpms_attest(c.bytes);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().to_string(), c.error) << c.name;
  }
}

// Holds one RSA key for the whole suite; modulus(), sign() and aik() need it, so they work only
// between suite set-up and tear-down.
class KeyCertification : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rsa_ = EVP_RSA_gen(2048); }
  static void TearDownTestSuite() { EVP_PKEY_free(rsa_); }

  static Bytes modulus() {
    // Starts null so that OpenSSL allocates the number, which this function then has to free.
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(rsa_, OSSL_PKEY_PARAM_RSA_N, &n);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    BN_free(n);
    return out;
  }
  static Bytes sign(ByteView message, bool pss = false) {
    crypto::EvpMdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, rsa_);
    // Changes nothing but the padding, so the PSS case fails on the scheme and not on the key or
    // message.
    if (pss) EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    std::size_t size = 0;
    // The first call, with no buffer, gives the largest possible size; the second writes the
    // signature and sets the real one.
    EVP_DigestSign(ctx.get(), nullptr, &size, message.data(), message.size());
    Bytes out(size);
    EVP_DigestSign(ctx.get(), out.data(), &size, message.data(), message.size());
    out.resize(size);
    return out;
  }
  // The stored exponent 0 is read as 65537, the exponent EVP_RSA_gen uses, so this public area
  // matches the signing key.
  static TpmPublicArea aik() { return *parse_tpmt_public(rsa_public(modulus(), 0)); }

  static EVP_PKEY* rsa_;
};
EVP_PKEY* KeyCertification::rsa_ = nullptr;

TEST_F(KeyCertification, ChecksEveryPart) {
  const Bytes nonce(32, 0xA5);
  const Bytes key_public = ecc_public();
  const Bytes point = parse_tpmt_public(key_public)->ecc_point;
  const Bytes name = *tpm_object_name(key_public);
  const Bytes info = attest(name, nonce);
  const Bytes signature = sign(info);
  ASSERT_TRUE(verify_key_certification(point, key_public, info, signature, aik(), nonce));

  Bytes other_point = point;
  // Alters the last byte of Y in the expected point, while the certified area stays good.
  other_point[64] ^= 1;
  Bytes unbound = ecc_public(32, 32, TPM_ECC_NIST_P256, kSign | kFixedParent | kSensitiveDataOrigin);
  // Carries the unbound area's own name and is signed again below, so the missing kFixedTpm bit is
  // the one thing wrong: 0x40030 against 0x40032.
  Bytes unbound_info = attest(*tpm_object_name(unbound), nonce);
  Bytes other_name = name;
  // Index 5 lies in the digest, after the two algorithm bytes, so the name keeps its form and
  // differs in value.
  other_name[5] ^= 1;
  Bytes other_info = attest(other_name, nonce);
  Bytes bad_signature = signature;
  bad_signature[100] ^= 1;
  TpmPublicArea ecc_aik = *parse_tpmt_public(ecc_public());
  // A 128-byte modulus is below the 256 that rsa_verify requires, so it is refused before a key
  // object is built.
  TpmPublicArea small_aik = *parse_tpmt_public(rsa_public(Bytes(128, 0xC3), 0));

  struct Case {
    const char* name;
    Bytes point, key_public, info, signature;
    TpmPublicArea aik;
    Bytes nonce;
    std::string error;
  };
  const Case cases[] = {
      {"another key's point", other_point, key_public, info, signature, aik(), nonce, "the certified key is not the device key"},
      {"key public unparsable", point, Bytes{1, 2}, info, signature, aik(), nonce, "the certified key is not the device key"},
      {"not fixedTPM", parse_tpmt_public(unbound)->ecc_point, unbound, unbound_info, sign(unbound_info), aik(), nonce,
       "the device key is not bound to the TPM"},
      {"another nonce", point, key_public, info, signature, aik(), Bytes(32, 0xA6),
       "the certification does not carry the server's nonce"},
      {"another name", point, key_public, other_info, sign(other_info), aik(), nonce, "the certification is for another key"},
      {"damaged certification", point, key_public, Bytes(info.begin(), info.begin() + 40), signature, aik(), nonce,
       "truncated TPM structure"},
      {"AIK not RSA", point, key_public, info, signature, ecc_aik, nonce, "the AIK is not an RSA key"},
      {"signature damaged", point, key_public, info, bad_signature, aik(), nonce, "the AIK signature does not verify"},
      {"PSS signature", point, key_public, info, sign(info, true), aik(), nonce, "the AIK signature does not verify"},
      {"AIK of 1024 bits", point, key_public, info, signature, small_aik, nonce, "the AIK signature does not verify"},
  };
  for (const Case& c : cases) {
    auto result = verify_key_certification(c.point, c.key_public, c.info, c.signature, c.aik, c.nonce);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().to_string(), c.error) << c.name;
  }
}

TEST(CheckEkRsa2048, Sizes) {
  // A leading zero byte makes 257 bytes, and 256 remain once it is stripped.
  Bytes n(257, 0xC0);
  n[0] = 0;
  auto ok = check_ek_rsa2048("x", n, Bytes{0, 1, 0, 1});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->modulus.size(), 256u);
  EXPECT_EQ(ok->exponent, (Bytes{1, 0, 1}));
  EXPECT_EQ(check_ek_rsa2048("x", Bytes(255, 0xC0), Bytes{3}).error().to_string(), "EK is not an RSA 2048 key");
  EXPECT_EQ(check_ek_rsa2048("x", Bytes(256, 0xC0), Bytes{0, 0}).error().to_string(), "EK exponent is empty");
}

TEST(Credential, IsTheIdObjectThenTheSecret) {
  Credential credential{Bytes(68, 1), Bytes(256, 2)};
  Bytes bytes = marshal_credential(credential);
  ASSERT_EQ(bytes.size(), 2 + 68 + 2 + 256u);
  EXPECT_EQ(load_be16(bytes.data()), 68);
  // The second size field follows the first part: 2 + 68 = 70.
  EXPECT_EQ(load_be16(bytes.data() + 70), 256);
  auto parsed = parse_credential(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id_object, credential.id_object);
  EXPECT_EQ(parsed->encrypted_secret, credential.encrypted_secret);

  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // Cutting at 70 removes even the secret's size field. Two zero sizes are complete as encoding,
  // yet they are refused as empty.
  const Case cases[] = {
      {"one byte more", with(bytes, {0}), "trailing bytes after the credential"},
      {"one byte less", Bytes(bytes.begin(), bytes.end() - 1), "truncated credential"},
      {"no secret", Bytes(bytes.begin(), bytes.begin() + 70), "truncated credential"},
      {"empty parts", Bytes{0, 0, 0, 0}, "empty credential"},
      {"nothing", {}, "truncated credential"},
  };
  for (const Case& c : cases) {
    auto result = parse_credential(c.bytes);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().to_string(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace vor::tpm
