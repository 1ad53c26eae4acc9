/*
 * Builds TPM command buffers, sends them and unpacks the replies. tpm_call lays out handles,
 * sessions and parameters, submits the command with retries while the TPM reports that it is busy,
 * and reads the reply once parse_tpm_response has accepted its header.
 */
#include "identity/tpm/command.h"

#include <chrono>
#include <thread>

#include "identity/tpm/wire.h"

namespace vor::tpm {

Bytes tpm_command(std::uint16_t tag, std::uint32_t code, ByteView body) {
  TpmWriter w;
  w.u16(tag).u32(static_cast<std::uint32_t>(body.size() + 10)).u32(code).raw(body);
  return w.take();
}

Result<Bytes> parse_tpm_response(ByteView response) {
  if (response.size() < 10) return fail(std::string(kTruncatedResponse));
  std::uint32_t size = load_be32(response.data() + 2);
  std::uint32_t code = load_be32(response.data() + 6);
  // The code is checked before the size, so a TPM error is reported even when the size field is
  // off.
  if (code != 0) return fail("TPM error " + hex_code(code, 3));
  if (size != response.size()) return fail("TPM response size mismatch");
  return Bytes(response.begin() + 10, response.end());
}

Bytes password_session() {
  TpmWriter w;
  // Handle, empty nonce, no attributes and empty password: 9 bytes in all.
  w.u32(TPM_RS_PW).u16(0).u8(0).u16(0);
  return w.take();
}

Bytes policy_session(std::uint32_t handle) {
  TpmWriter w;
  w.u32(handle).u16(0).u8(0).u16(0);
  return w.take();
}

namespace {

// Codes with which a TPM asks for the same command again later.
constexpr std::uint32_t TPM_RC_YIELDED = 0x908;
constexpr std::uint32_t TPM_RC_TESTING = 0x90A;
constexpr std::uint32_t TPM_RC_RETRY = 0x922;
constexpr int kMostTries = 50;

Result<Bytes> submit_with_retries(TpmTransport& tpm, ByteView command) {
  for (int attempt = 1;; ++attempt) {
    Result<Bytes> response = tpm.submit(command);
    if (!response) return fail(std::move(response.error()));
    // A response too short to hold a code counts as 0, which ends the loop and leaves the error to
    // parse_tpm_response.
    std::uint32_t code = response->size() >= 10 ? load_be32(response->data() + 6) : 0;
    bool again = code == TPM_RC_YIELDED || code == TPM_RC_TESTING || code == TPM_RC_RETRY;
    if (!again || attempt == kMostTries) return parse_tpm_response(*response);
    // Nine waits of 1 ms and forty of 20 ms add up to at most 809 ms of sleep over the 50 tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 10 ? 1 : 20));
  }
}

}  // namespace

Result<TpmReply> tpm_call(TpmTransport& tpm, std::uint32_t code, std::span<const std::uint32_t> handles,
                          std::span<const Bytes> sessions, ByteView parameters, std::size_t response_handles) {
  TpmWriter body;
  for (std::uint32_t h : handles) body.u32(h);
  if (!sessions.empty()) {
    std::size_t auth_size = 0;
    for (const Bytes& s : sessions) auth_size += s.size();
    // The total size of the sessions precedes them, and is left out along with them.
    body.u32(static_cast<std::uint32_t>(auth_size));
    for (const Bytes& s : sessions) body.raw(s);
  }
  body.raw(parameters);
  Bytes command = tpm_command(sessions.empty() ? TPM_ST_NO_SESSIONS : TPM_ST_SESSIONS, code, body.bytes());

  Result<Bytes> rest = submit_with_retries(tpm, command);
  if (!rest) return fail(std::move(rest.error()));

  TpmReader r(*rest, kTruncatedResponse);
  TpmReply reply;
  // Response handles come before the parameter size, so they must be read first.
  for (std::size_t i = 0; i < response_handles; ++i) reply.handles.push_back(r.u32());
  ByteView params;
  if (sessions.empty()) {
    params = r.take(r.remaining());
  } else {
    // With sessions the parameters are sized, and the session replies follow.
    std::uint32_t size = r.u32();
    params = r.take(size);
  }
  // One check covers all the reads above; on failure the partly filled reply is dropped.
  if (!r.ok()) return r.truncated();
  reply.parameters.assign(params.begin(), params.end());
  return reply;
}

}  // namespace vor::tpm
