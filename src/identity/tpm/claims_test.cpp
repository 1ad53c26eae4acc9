// Windows key-store structures, on fixture bytes built here.
#include "identity/tpm/claims.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "crypto/crypto.h"
#include "identity/tpm/wire.h"

namespace vor::tpm {
namespace {

// Shifts give the little-endian order on any host: 32 becomes 20 00 00 00.
Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes tpm2b(ByteView b) {
  TpmWriter w;
  w.tpm2b(b);
  return w.take();
}

// Builds an 88-byte area: 20 bytes of fixed fields and two sized 32-byte coordinates. `fill` sets
// the first coordinate, so another value gives another key and another name.
Bytes ecc_area(std::uint32_t attributes, std::uint8_t fill = 0x11) {
  TpmWriter w;
  w.u16(TPM_ALG_ECC).u16(TPM_ALG_SHA256).u32(attributes).tpm2b({});
  w.u16(TPM_ALG_NULL).u16(TPM_ALG_ECDSA).u16(TPM_ALG_SHA256).u16(TPM_ECC_NIST_P256).u16(TPM_ALG_NULL);
  w.tpm2b(Bytes(32, fill)).tpm2b(Bytes(32, 0x22));
  return w.take();
}

// The header is 20 bytes with the body's size at offset 16. `sized` chooses between an area with a
// size prefix and a bare one, the two forms the parser must tell apart.
Bytes pcp_blob(ByteView area, bool sized = true, std::string_view magic = "PCPM") {
  Bytes body = sized ? tpm2b(area) : Bytes(area.begin(), area.end());
  return cat({text(magic), le32(20), le32(0), le32(0), le32(static_cast<std::uint32_t>(body.size())), body});
}

// Follows the TPMS_ATTEST field order. The 25 filler bytes stand where the clock information (17)
// and firmware version (8) go; with a 32-byte nonce and a 34-byte name the result is 173 bytes.
Bytes certification(ByteView name, ByteView nonce) {
  TpmWriter w;
  w.u32(TPM_GENERATED_VALUE).u16(TPM_ST_ATTEST_CERTIFY).tpm2b(Bytes(34, 0x55)).tpm2b(nonce).raw(Bytes(25, 0x66));
  w.tpm2b(name).tpm2b(Bytes(34, 0x77));
  return w.take();
}

TEST(PcpKeyBlob, Table) {
  const Bytes area = ecc_area(kBoundKeyMask);
  EXPECT_EQ(*parse_pcp_key_blob(pcp_blob(area)), area);         // TPM2B_PUBLIC: size dropped
  EXPECT_EQ(*parse_pcp_key_blob(pcp_blob(area, false)), area);  // starts 00 23: taken whole
  EXPECT_EQ(*parse_pcp_key_blob(pcp_blob(area, true, "MPCP")), area);
  struct Case {
    const char* name;
    Bytes blob;
    std::string error;
  };
  Bytes overlong = pcp_blob(area);
  // Changes the low byte of the size from 90 to 255, more than the blob holds.
  overlong[16] = 0xFF;
  // The header size 0xFFFFFFF0 plus the size 0x20 would wrap to 0x10 in 32 bits, so that row would
  // slip through a check done on a 32-bit sum.
  const Case cases[] = {
      {"19 bytes", Bytes(19, 0), "truncated PCP key blob"},
      {"other magic", pcp_blob(area, true, "PCPX"), "not a PCP key blob ('PCPM')"},
      {"public past the end", overlong, "truncated PCP key blob"},
      {"header past the end", cat({text("PCPM"), le32(0xFFFFFFF0), le32(0), le32(0), le32(0x20)}), "truncated PCP key blob"},
      {"public of 1 byte", cat({text("PCPM"), le32(20), le32(0), le32(0), le32(1), Bytes{0}}), "empty public area"},
      {"public of 0 bytes", cat({text("PCPM"), le32(20), le32(0), le32(0), le32(0)}), "empty public area"},
  };
  for (const Case& c : cases) {
    auto result = parse_pcp_key_blob(c.blob);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().to_string(), c.error) << c.name;
  }
}

TEST(CertificateStore, Table) {
  // Five bytes are enough, since the store parser looks only at the leading 0x30 of a bare
  // certificate.
  const Bytes cert = cat({Bytes{0x30, 0x03}, Bytes{1, 2, 3}});
  Bytes element = cat({le32(32), le32(1), le32(static_cast<std::uint32_t>(cert.size())), cert});
  Bytes other = cat({le32(3), le32(1), le32(2), Bytes{9, 9}});
  // The foreign element comes first, so finding the certificate proves that it was stepped over by
  // its length; the three zero words form the end marker.
  auto stored = parse_certificate_store(cat({le32(0), text("CERT"), other, element, le32(0), le32(0), le32(0)}));
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(*stored, std::vector<Bytes>{cert});
  EXPECT_EQ(*parse_certificate_store(cert), std::vector<Bytes>{cert});

  const std::string none = "no certificate in the TPM certificate store";
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // States 100 bytes where 5 follow, which must be reported as truncation and not as a store
  // without certificates.
  Bytes runs_past = cat({le32(0), text("CERT"), le32(32), le32(1), le32(100), cert});
  const Case cases[] = {
      {"empty", {}, none},
      {"seven bytes", Bytes(7, 1), none},
      {"only other elements", cat({le32(0), text("CERT"), other}), none},
      {"element past the end", runs_past, "truncated certificate store"},
  };
  for (const Case& c : cases) {
    auto result = parse_certificate_store(c.bytes);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().to_string(), c.error) << c.name;
  }
}

TEST(RsaPublicBlob, Table) {
  // The sizes in the header are taken from the arguments, while the bit length stays at 2048
  // whatever the modulus.
  auto blob = [](ByteView e, ByteView n, std::string_view magic = "RSA1") {
    return cat({text(magic), le32(2048), le32(static_cast<std::uint32_t>(e.size())),
                le32(static_cast<std::uint32_t>(n.size())), le32(0), le32(0), Bytes(e.begin(), e.end()),
                Bytes(n.begin(), n.end())});
  };
  auto key = parse_rsa_public_blob("provider", blob(Bytes{1, 0, 1}, Bytes(256, 0xC5)));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->label, "provider");
  EXPECT_EQ(key->exponent, (Bytes{1, 0, 1}));
  Bytes cut = blob(Bytes{1, 0, 1}, Bytes(256, 0xC5));
  // The modulus is now one byte shorter than the header states.
  cut.pop_back();
  EXPECT_EQ(parse_rsa_public_blob("x", cut).error().to_string(), "truncated RSA public key blob");
  EXPECT_EQ(parse_rsa_public_blob("x", Bytes(23, 0)).error().to_string(), "truncated RSA public key blob");
  EXPECT_EQ(parse_rsa_public_blob("x", blob(Bytes{3}, Bytes(256, 1), "RSA2")).error().to_string(),
            "not an RSA public key blob");
  // This blob is well formed, but 128 bytes are only 1024 bits; the refusal comes from the key
  // check after parsing, despite the 2048 in the header.
  EXPECT_EQ(parse_rsa_public_blob("x", blob(Bytes{3}, Bytes(128, 1))).error().to_string(), "EK is not an RSA 2048 key");
  // The prefix announces 5 bytes and 1 follows.
  EXPECT_EQ(parse_identity_binding(Bytes{0, 5, 1}).error().to_string(), "invalid identity binding: truncated TPM structure");
}

// The ingredients of a valid claim. A test changes one field and calls build(), so that a single
// fault is present. The certification and the AK blob are made once in the constructor, so
// changing a key or the nonce afterwards does not update them.
struct KastParts {
  // The additional kUserWithAuth shows that attributes beyond the required mask are accepted.
  Bytes ak_public = ecc_area(kAttestationKeyMask | kUserWithAuth, 0x33);
  Bytes key_public = ecc_area(kBoundKeyMask | kUserWithAuth);
  Bytes nonce = Bytes(32, 0xAB);
  Bytes certification;
  Bytes signature = Bytes(64, 0x01);
  Bytes ak_blob;
  std::uint32_t version = 1;
  Bytes extra;             // after the claim
  Bytes certify_tail;      // after the certification, inside its part

  KastParts() {
    certification = certification_for(key_public);
    ak_blob = pcp_blob(ak_public);
  }
  // The qualified name is needed because the member `certification` hides the function.
  Bytes certification_for(ByteView area) const { return vor::tpm::certification(*tpm_object_name(area), nonce); }

  // Sizes are computed from the current fields, so a changed part still gives a consistent layout
  // and reaches the check meant for it.
  Bytes build() const {
    Bytes cert = cat({certification, certify_tail});
    Bytes key_blob = pcp_blob(key_public);
    Bytes kads = cat({text("KADS"), le32(2), le32(24), le32(static_cast<std::uint32_t>(cert.size())),
                      le32(static_cast<std::uint32_t>(signature.size())), le32(static_cast<std::uint32_t>(key_blob.size())),
                      cert, signature, key_blob});
    // Six bytes follow the sized public area, since a binding may hold more than the AK that is
    // read from it.
    Bytes binding = cat({tpm2b(ak_public), Bytes(6, 0xEE)});
    return cat({text("KAST"), le32(version), le32(2), le32(28), le32(static_cast<std::uint32_t>(binding.size())),
                le32(static_cast<std::uint32_t>(kads.size())), le32(static_cast<std::uint32_t>(ak_blob.size())), binding,
                kads, ak_blob, extra});
  }
};

TEST(KastClaim, ParsesAndVerifies) {
  KastParts parts;
  auto claim = parse_kast_claim(parts.build());
  ASSERT_TRUE(claim) << claim.error().to_string();
  EXPECT_EQ(claim->attestation_key_public, parts.ak_public);
  EXPECT_EQ(claim->certified_public, parts.key_public);
  EXPECT_EQ(claim->attestation_key_blob, parts.ak_blob);
  EXPECT_EQ(claim->signature, *crypto::ecdsa_der_from_rs(Bytes(32, 1), Bytes(32, 1)));
  Bytes point = parse_tpmt_public(parts.key_public)->ecc_point;
  EXPECT_TRUE(verify_kast_claim(*claim, point, parts.nonce));

  EXPECT_EQ(verify_kast_claim(*claim, point, Bytes(32, 0xAC)).error().to_string(),
            "the certification does not carry the server's nonce");
  Bytes other_point = point;
  // Byte 0 is the format byte of the uncompressed point, so this flips a bit of the X coordinate.
  other_point[1] ^= 1;
  EXPECT_EQ(verify_kast_claim(*claim, other_point, parts.nonce).error().to_string(), "the certified key is not the device key");
  KastClaim unrestricted = *claim;
  // Same key with the attributes of a device key, which do not cover the mask an attestation key
  // needs.
  unrestricted.attestation_key_public = ecc_area(kBoundKeyMask, 0x33);
  EXPECT_EQ(verify_kast_claim(unrestricted, point, parts.nonce).error().to_string(),
            "the AK of the KAST claim is not a restricted ECC signing key of the TPM");
  KastClaim unbound = *claim;
  unbound.certified_public = ecc_area(kSign | kFixedParent | kSensitiveDataOrigin);
  // Certified anew so that the name still matches and the missing attributes are the only reason
  // to fail.
  unbound.certification = parts.certification_for(unbound.certified_public);
  EXPECT_EQ(verify_kast_claim(unbound, point, parts.nonce).error().to_string(), "the device key is not bound to the TPM");
  KastClaim renamed = *claim;
  // Here the certification names the AK while certified_public is still the device key.
  renamed.certification = parts.certification_for(parts.ak_public);
  EXPECT_EQ(verify_kast_claim(renamed, point, parts.nonce).error().to_string(), "the certification is for another key");
}

TEST(KastClaim, DamagedClaims) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  auto variant = [](auto change) {
    KastParts parts;
    change(parts);
    return parts.build();
  };
  Bytes good = KastParts().build();
  Bytes bad_kads = good;
  // KADS starts at 28 (header) + 2 (size prefix) + 88 (area) + 6 (filler) = 124, so this
  // overwrites the last letter of its magic at 127.
  bad_kads[28 + 2 + KastParts().ak_public.size() + 6 + 3] = 'X';
  Bytes big_section = good;
  // Bytes 20 to 23 hold the size of the KADS part in little-endian order; with 0x7F on top it
  // reaches far past the end.
  big_section[20] = 0xFF;
  big_section[23] = 0x7F;
  // Each row stops at a different check or stage. The 72-byte signature has a matching size field,
  // so only the length rule refuses it, and 27 bytes are one short of the claim's header.
  const Case cases[] = {
      {"one byte more", variant([](KastParts& p) { p.extra = {0}; }), "trailing bytes after the KAST claim"},
      {"version 2", variant([](KastParts& p) { p.version = 2; }), "unsupported KAST version or platform"},
      {"72-byte signature", variant([](KastParts& p) { p.signature = Bytes(72, 1); }),
       "unexpected signature in the KAST claim (72 bytes; ECDSA P-256 expected)"},
      {"stray byte after the certification", variant([](KastParts& p) { p.certify_tail = {0}; }),
       "malformed certification in the KAST claim"},
      {"AK blob of another key", variant([](KastParts& p) { p.ak_blob = pcp_blob(ecc_area(kAttestationKeyMask, 0x44)); }),
       "the AK blob of the KAST claim is not its AK"},
      {"no KADS", bad_kads, "no key attestation ('KADS') in the KAST claim"},
      {"section past the end", big_section, "truncated KAST claim"},
      {"27 bytes", Bytes(good.begin(), good.begin() + 27), "truncated KAST claim"},
      {"other magic", cat({text("KASX"), Bytes(30, 0)}), "not a key attestation statement ('KAST')"},
  };
  for (const Case& c : cases) {
    auto claim = parse_kast_claim(c.bytes);
    ASSERT_FALSE(claim) << c.name;
    EXPECT_EQ(claim.error().to_string(), c.error) << c.name;
  }
}

class AikSignature : public ::testing::Test {
 protected:
  // One key serves the whole suite, because generating RSA keys is slow; aik() and sign() both use
  // it, so the signatures match the public area.
  static void SetUpTestSuite() { rsa_ = EVP_RSA_gen(2048); }
  static void TearDownTestSuite() { EVP_PKEY_free(rsa_); }
  static TpmPublicArea aik() {
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(rsa_, OSSL_PKEY_PARAM_RSA_N, &n);
    TpmPublicArea area;
    area.type = TPM_ALG_RSA;
    // BN_bn2bin writes BN_num_bytes bytes and checks no capacity, so the buffer must be sized
    // first.
    area.rsa_modulus.resize(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, area.rsa_modulus.data());
    BN_free(n);
    area.rsa_exponent = {1, 0, 1};
    return area;
  }
  static Bytes sign(ByteView message, const EVP_MD* md, bool pss) {
    crypto::EvpMdCtx ctx(EVP_MD_CTX_new());
    // Owned by the digest context and released with it, so it must not be freed here.
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, rsa_);
    // Must come between the init and the signing; without it OpenSSL uses PKCS #1 v1.5 padding for
    // an RSA key.
    if (pss) EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    // Goes in as the buffer's capacity and comes out as the signature's length, 256 for this key,
    // hence the resize.
    std::size_t size = 512;
    Bytes out(size);
    EVP_DigestSign(ctx.get(), out.data(), &size, message.data(), message.size());
    out.resize(size);
    return out;
  }
  static EVP_PKEY* rsa_;
};
EVP_PKEY* AikSignature::rsa_ = nullptr;

TEST_F(AikSignature, FindsTheSignedCertificationAndItsKey) {
  const Bytes area = ecc_area(kBoundKeyMask);
  const Bytes cert = certification(*tpm_object_name(area), Bytes(32, 7));
  const Bytes signature = sign(cert, EVP_sha256(), false);
  // The filler puts the certification at offset 13 and the signature at 13 + 173 + 5 = 191, places
  // that only a scan can find.
  const Bytes claim = cat({Bytes(13, 0xAA), cert, Bytes(5, 0xBB), signature, tpm2b(area), Bytes(3, 0xCC)});
  auto found = verify_aik_signature(claim, aik(), {});
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->certification, cert);
  EXPECT_EQ(found->signature, signature);
  EXPECT_EQ(found->certified_public, area);

  // The public area may come from the key blob instead.
  const Bytes without_area = cat({cert, signature});
  EXPECT_EQ(verify_aik_signature(without_area, aik(), {area})->certified_public, area);
  EXPECT_EQ(verify_aik_signature(without_area, aik(), {}).error().to_string(),
            "the certified public area is neither in the claim nor in the key blob");

  struct Case {
    const char* name;
    Bytes claim;
    std::string error;
  };
  const std::string none = "no AIK signature (RSASSA/SHA-256) over the certification in the claim";
  // The 300 bytes without a certification are long enough for a signature, so the missing pattern
  // is what fails. The certification alone has 173 bytes, fewer than the 256 of a signature.
  const Case cases[] = {
      {"signed with PSS", cat({cert, sign(cert, EVP_sha256(), true), tpm2b(area)}), none + " (it is signed with RSAPSS/SHA-256)"},
      {"signed with SHA-1", cat({cert, sign(cert, EVP_sha1(), false), tpm2b(area)}), none + " (it is signed with RSASSA/SHA-1)"},
      {"signature damaged", cat({cert, Bytes(256, 0x42)}), none},
      {"no certification", cat({Bytes(300, 0x42)}), "no TPM2_Certify result in the claim"},
      {"shorter than the key", cert, "no AIK signature in the claim"},
  };
  for (const Case& c : cases) {
    auto result = verify_aik_signature(c.claim, aik(), {});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().to_string(), c.error) << c.name;
  }
  TpmPublicArea ecc;
  // The type is checked before anything else, so the empty modulus of this area is never used.
  ecc.type = TPM_ALG_ECC;
  EXPECT_EQ(verify_aik_signature(claim, ecc, {}).error().to_string(), "the AIK is not an RSA key");
}

}  // namespace
}  // namespace vor::tpm
