// TPM 2.0 wire form: big-endian integers and TPM2B (16-bit size, then bytes).
// The constants are the TPM 2.0 library's own names and values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/byte_order.h"
#include "base/bytes.h"
#include "base/error.h"

namespace vor::tpm {

// Structure tags.
inline constexpr std::uint16_t TPM_ST_NO_SESSIONS = 0x8001;
inline constexpr std::uint16_t TPM_ST_SESSIONS = 0x8002;
inline constexpr std::uint16_t TPM_ST_ATTEST_CERTIFY = 0x8017;
inline constexpr std::uint16_t TPM_ST_HASHCHECK = 0x8024;

// Command codes.
inline constexpr std::uint32_t TPM_CC_NV_Read = 0x0000014E;
inline constexpr std::uint32_t TPM_CC_ActivateCredential = 0x00000147;
inline constexpr std::uint32_t TPM_CC_Certify = 0x00000148;
inline constexpr std::uint32_t TPM_CC_CreatePrimary = 0x00000131;
inline constexpr std::uint32_t TPM_CC_PolicySecret = 0x00000151;
inline constexpr std::uint32_t TPM_CC_Create = 0x00000153;
inline constexpr std::uint32_t TPM_CC_Load = 0x00000157;
inline constexpr std::uint32_t TPM_CC_Sign = 0x0000015D;
inline constexpr std::uint32_t TPM_CC_FlushContext = 0x00000165;
inline constexpr std::uint32_t TPM_CC_NV_ReadPublic = 0x00000169;
inline constexpr std::uint32_t TPM_CC_ReadPublic = 0x00000173;
inline constexpr std::uint32_t TPM_CC_StartAuthSession = 0x00000176;
inline constexpr std::uint32_t TPM_CC_GetCapability = 0x0000017A;

// Permanent handles.
inline constexpr std::uint32_t TPM_RH_OWNER = 0x40000001;
inline constexpr std::uint32_t TPM_RH_NULL = 0x40000007;
inline constexpr std::uint32_t TPM_RS_PW = 0x40000009;
inline constexpr std::uint32_t TPM_RH_ENDORSEMENT = 0x4000000B;

// Algorithms.
inline constexpr std::uint16_t TPM_ALG_RSA = 0x0001;
inline constexpr std::uint16_t TPM_ALG_SHA1 = 0x0004;
inline constexpr std::uint16_t TPM_ALG_AES = 0x0006;
inline constexpr std::uint16_t TPM_ALG_SHA256 = 0x000B;
inline constexpr std::uint16_t TPM_ALG_NULL = 0x0010;
inline constexpr std::uint16_t TPM_ALG_RSASSA = 0x0014;
inline constexpr std::uint16_t TPM_ALG_ECDSA = 0x0018;
inline constexpr std::uint16_t TPM_ALG_ECC = 0x0023;
inline constexpr std::uint16_t TPM_ALG_CFB = 0x0043;
inline constexpr std::uint16_t TPM_ECC_NIST_P256 = 0x0003;

inline constexpr std::uint32_t TPM_CAP_HANDLES = 0x00000001;
inline constexpr std::uint32_t TPM_GENERATED_VALUE = 0xFF544347;
inline constexpr std::uint8_t TPM_SE_POLICY = 0x01;

// Object attributes (TPMA_OBJECT).
inline constexpr std::uint32_t kFixedTpm = 0x2;
inline constexpr std::uint32_t kFixedParent = 0x10;
inline constexpr std::uint32_t kSensitiveDataOrigin = 0x20;
inline constexpr std::uint32_t kUserWithAuth = 0x40;
inline constexpr std::uint32_t kAdminWithPolicy = 0x80;
inline constexpr std::uint32_t kNoDa = 0x400;
inline constexpr std::uint32_t kRestricted = 0x10000;
inline constexpr std::uint32_t kDecrypt = 0x20000;
inline constexpr std::uint32_t kSign = 0x40000;
// A restricted signing key of the TPM (an attestation key).
inline constexpr std::uint32_t kAttestationKeyMask = kFixedTpm | kFixedParent | kSensitiveDataOrigin | kRestricted | kSign;
// A signing key that cannot leave the TPM and was made inside it.
inline constexpr std::uint32_t kBoundKeyMask = kFixedTpm | kFixedParent | kSensitiveDataOrigin | kSign;

class TpmWriter {
 public:
  TpmWriter& u8(std::uint8_t value);
  TpmWriter& u16(std::uint16_t value);
  TpmWriter& u32(std::uint32_t value);
  TpmWriter& raw(ByteView bytes);
  // A TPM2B; the caller keeps the bytes below 64 KiB.
  TpmWriter& tpm2b(ByteView bytes);
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Reads a byte string front to back. A read past the end marks the reader as
// failed and gives zeros or empty views from then on; callers check ok()
// before they act on what they read, so no length is trusted unchecked.
class TpmReader {
 public:
  TpmReader(ByteView data, std::string_view truncated_text)
      : data_(data), truncated_(truncated_text) {}

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  ByteView take(std::size_t count);
  ByteView tpm2b();
  void skip(std::size_t count) { take(count); }

  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && pos_ == data_.size(); }
  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  // The failure to return once ok() is false.
  std::unexpected<Error> truncated() const { return fail(std::string(truncated_)); }

 private:
  ByteView data_;
  std::string_view truncated_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

inline constexpr std::string_view kTruncatedResponse = "truncated TPM response";
inline constexpr std::string_view kTruncatedStructure = "truncated TPM structure";

// "0x" and the value in upper-case hexadecimal, at least `digits` digits
// (response codes, handles and NV indices as TPM tools print them).
std::string hex_code(std::uint32_t value, int digits);

}  // namespace vor::tpm
