/*
 * Turns a CTAP2 status byte into a key error, whose code tells callers what kind of failure it was
 * while its text keeps the context and the raw byte.
 */
#include "identity/ctap2/status.h"

#include "base/base64.h"

namespace vor::ctap2 {

std::string hex_byte(std::uint8_t b) { return to_hex(ByteView(&b, 1)); }

Error ctap2_status_error(std::uint8_t s, const std::string& context) {
  // Statuses without a case keep this code: 0x31, for example, gives key_error with text ending in
  // "CTAP2 error 0x31".
  const char* code = "key_error";
  switch (s) {
    case status::kUnsupportedAlgorithm: code = "key_not_fido2"; break;
    case status::kOperationDenied: code = "key_not_touched"; break;
    case status::kKeepAliveCancel: code = "key_cancelled"; break;
    case status::kUserActionTimeout: code = "key_not_touched"; break;
    case status::kPinBlocked: code = "key_pin_blocked"; break;
    case status::kPinAuthBlocked: code = "key_pin_auth_blocked"; break;
    case status::kPinPolicyViolation: code = "key_pin_policy"; break;
    case status::kUvBlocked: code = "key_uv_blocked"; break;
    default: break;
  }
  return key_error(code, context + ": CTAP2 error 0x" + hex_byte(s));
}

}  // namespace vor::ctap2
