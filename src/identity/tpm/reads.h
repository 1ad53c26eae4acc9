// Reading what the TPM keeps: handles in a range, public areas of persistent
// keys, NV indices and the endorsement-key certificates stored in them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "identity/tpm/command.h"

namespace vor::tpm {

inline constexpr std::uint32_t kPersistentEkFirst = 0x81010000;
inline constexpr std::uint32_t kPersistentEkLast = 0x810100FF;
inline constexpr std::uint32_t kNvRsa2048EkCert = 0x01C00002;
inline constexpr std::uint32_t kNvEccP256EkCert = 0x01C0000A;
inline constexpr std::uint32_t kNvChainFirst = 0x01C00100;
inline constexpr std::uint32_t kNvChainLast = 0x01C001FF;
// NV data is read in pieces no larger than this.
inline constexpr std::size_t kNvPiece = 512;

// The handles in [first, last], ascending. Pages through the TPM's answers
// and always ends, whatever the TPM sends.
Result<std::vector<std::uint32_t>> tpm_get_handles(TpmTransport& tpm, std::uint32_t first, std::uint32_t last);

struct PersistentKey {
  std::uint32_t handle = 0;
  Bytes public_area;  // TPMT_PUBLIC, without the TPM2B size
};

// TPM2_ReadPublic; nothing on any failure.
std::optional<PersistentKey> tpm2_read_public_command(TpmTransport& tpm, std::uint32_t handle);
// Every persistent key in the endorsement-key range that answers.
std::vector<PersistentKey> list_persistent_ek_handles(TpmTransport& tpm);

// The whole data of an NV index.
Result<Bytes> tpm_nv_read(TpmTransport& tpm, std::uint32_t index);

// DER certificates one after another at the start of NV data, up to the
// first thing that is not one (filler, a short or overlong element).
std::vector<Bytes> split_certificates(ByteView data);

struct NvCertificate {
  std::uint32_t index = 0;
  Bytes der;
};
// The endorsement-key certificates at their standard indices and in the
// chain range; unreadable indices are skipped.
std::vector<NvCertificate> read_ek_certificates_nv(TpmTransport& tpm);

}  // namespace vor::tpm
