// Code signatures of the package's programs. On Linux a program carries its
// signature the way kernel modules do: the file, then a detached CMS
// SignedData over it (SHA-256, with the signing certificate), the 12-byte
// module_signature record (id type 2, big-endian length) and the line
// "~Module signature appended~\n"; the loader ignores the tail.
//
// A PE image carries an Authenticode signature: a WIN_CERTIFICATE (revision
// 0x0200, type 2) at the security directory's file offset holding PKCS#7
// SignedData over SpcIndirectDataContent, whose DigestInfo is the SHA-256 of
// the image without its CheckSum field, that directory entry and the
// certificate table. The message digest covers the content's octets without
// their tag and length.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "update/layout.h"

namespace vor::update {

// Why a signature was refused, as the trust provider's codes.
enum class SignatureFault : std::uint32_t {
  NoSignature = 0x800B0100,
  NotVerifying = 0x80096010,
  UntrustedRoot = 0x800B0109,
  Expired = 0x800B0101,
  NoCodeSigning = 0x800B0110,
  UnknownFormat = 0x800B0003,
};

// Success, or "PATH: Authenticode signature invalid (0xCODE): update
// refused", or "PATH: signed by NAME, not EXPECTED: update refused". The
// chain must lead to one of `roots_pem` (no other store, no revocation
// lookups, valid now) and the signing certificate must allow code signing.
// Its name is the subject's CN, else OU, O or emailAddress, byte for byte.
// The layout says which of the two forms its programs carry.
Result<void> check_signature(const PackageLayout& layout, const std::filesystem::path& path,
                             std::string_view expected_signer, std::string_view roots_pem);

}  // namespace vor::update
