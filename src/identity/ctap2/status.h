// Security-key errors: KeyError values with their fixed codes, and the
// mapping of CTAP2 status bytes onto them.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "identity/webauthn/backend.h"

namespace vor::ctap2 {

// CTAP2 status bytes the client acts on.
namespace status {
constexpr std::uint8_t kOk = 0x00;
constexpr std::uint8_t kInvalidCbor = 0x12;
constexpr std::uint8_t kCredentialExcluded = 0x19;
constexpr std::uint8_t kUnsupportedAlgorithm = 0x26;
constexpr std::uint8_t kOperationDenied = 0x27;
constexpr std::uint8_t kKeepAliveCancel = 0x2D;
constexpr std::uint8_t kNoCredentials = 0x2E;
constexpr std::uint8_t kUserActionTimeout = 0x2F;
constexpr std::uint8_t kPinInvalid = 0x31;
constexpr std::uint8_t kPinBlocked = 0x32;
constexpr std::uint8_t kPinAuthInvalid = 0x33;
constexpr std::uint8_t kPinAuthBlocked = 0x34;
constexpr std::uint8_t kPinNotSet = 0x35;
constexpr std::uint8_t kPinPolicyViolation = 0x37;
constexpr std::uint8_t kUvBlocked = 0x3C;
constexpr std::uint8_t kUvInvalid = 0x3F;
}  // namespace status

using webauthn::key_error;

// "{context}: CTAP2 error 0x{status}" under the code of the status.
Error ctap2_status_error(std::uint8_t status, const std::string& context);

// Two lower-case hexadecimal digits.
std::string hex_byte(std::uint8_t b);

}  // namespace vor::ctap2
