// One TPM command: the 10-byte header, the handle and authorization areas,
// and the checked response.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "platform/tpm/transport.h"

namespace vor::tpm {

using platform::TpmTransport;

// The command buffer: tag, total size (body + 10), command code, body.
Bytes tpm_command(std::uint16_t tag, std::uint32_t code, ByteView body);

// The bytes after the response header, once the header checks out:
// "truncated TPM response", "TPM error 0x{:03X}", "TPM response size mismatch".
Result<Bytes> parse_tpm_response(ByteView response);

// The password session with an empty password, the only authorization the
// device uses: our objects and hierarchies have empty auth values.
Bytes password_session();
// A policy session that has already been satisfied (no HMAC needed).
Bytes policy_session(std::uint32_t handle);

struct TpmReply {
  std::vector<std::uint32_t> handles;
  Bytes parameters;
};

// Sends a command with the given handles, authorization sessions (the tag is
// TPM_ST_SESSIONS when there is one) and parameters; the reply's first
// `response_handles` handles and its parameter area, with every size checked.
Result<TpmReply> tpm_call(TpmTransport& tpm, std::uint32_t code, std::span<const std::uint32_t> handles,
                          std::span<const Bytes> sessions, ByteView parameters,
                          std::size_t response_handles = 0);

}  // namespace vor::tpm
