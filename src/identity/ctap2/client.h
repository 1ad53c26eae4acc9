// A CTAP2 client: WebAuthn registration and sign-in run directly against a
// FIDO2 security key over a CtapTransport, asking the user through a
// KeyPrompt. User verification is always demanded: the key's own (fingerprint),
// a PIN token, or, on a key without a PIN, a PIN set during registration.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "identity/cbor/cbor.h"
#include "identity/ctap2/pin_protocol.h"
#include "identity/ctap2/transport.h"
#include "identity/webauthn/webauthn.h"

namespace vor::ctap2 {

namespace command {
constexpr std::uint8_t kMakeCredential = 0x01;
constexpr std::uint8_t kGetAssertion = 0x02;
constexpr std::uint8_t kGetInfo = 0x04;
constexpr std::uint8_t kClientPin = 0x06;
}  // namespace command

namespace client_pin {
constexpr std::uint8_t kGetPinRetries = 1;
constexpr std::uint8_t kGetKeyAgreement = 2;
constexpr std::uint8_t kSetPin = 3;
constexpr std::uint8_t kGetPinToken = 5;
constexpr std::uint8_t kGetTokenUsingUv = 6;
constexpr std::uint8_t kGetTokenUsingPin = 9;
}  // namespace client_pin

constexpr std::uint8_t kPermissionMakeCredential = 1;
constexpr std::uint8_t kPermissionGetAssertion = 2;

// The parsed authenticatorGetInfo answer; malformed entries are left out.
struct AuthenticatorInfo {
  std::vector<std::string> versions;
  std::vector<std::string> extensions;
  Bytes aaguid;
  std::vector<std::pair<std::string, bool>> options;
  std::vector<std::uint64_t> pin_uv_protocols;
  std::uint64_t min_pin_length = 4;
  std::optional<std::uint64_t> firmware_version;

  std::optional<bool> option(std::string_view name) const;
  bool has_extension(std::string_view name) const;
};

AuthenticatorInfo parse_authenticator_info(const cbor::Value& answer);
// "versions [...], AAGUID ..., options [...], PIN/UV protocols [...], minimum PIN n[, firmware 0x..]"
std::string describe_authenticator(const AuthenticatorInfo& info);

struct KeyInfo {
  AuthenticatorInfo info;
  std::unique_ptr<CtapTransport> transport;
};

struct PinUvToken {
  SecretBytes token;
  PinUvProtocol protocol;
};

// A command's outcome: status 0 with the answer, or another status alone.
struct CommandAnswer {
  std::uint8_t status = 0;
  cbor::Value value;
};

Result<CommandAnswer> ctap2_command(CtapTransport& transport, std::uint8_t command, const cbor::Map* parameters,
                                    Deadline deadline, webauthn::KeyPrompt& prompt, webauthn::KeyStatus touch);

Result<std::vector<cbor::Value>> parse_credential_ids(const webauthn::Json& descriptors);
Result<Bytes> parse_attested_credential(ByteView auth_data);
Result<SecretBytes> parse_pin_token_answer(const PinProtocol& protocol, const cbor::Value& answer);
Deadline ceremony_deadline(const webauthn::Json& options);

class Ctap2Backend : public webauthn::SecurityKeyBackend {
 public:
  Ctap2Backend(std::unique_ptr<TransportSource> source, std::shared_ptr<webauthn::KeyPrompt> prompt)
      : source_(std::move(source)), prompt_(std::move(prompt)) {}

  Result<webauthn::Json> make_credential(const webauthn::Json& options) override;
  Result<webauthn::Json> get_assertion(const webauthn::Json& options) override;

  Result<KeyInfo> get_info(Deadline deadline);
  // One probe for a present key (10 s to answer getInfo).
  Result<AuthenticatorInfo> wait_for_key();
  // The token, or none when the key verifies by itself inside the command.
  Result<std::optional<PinUvToken>> pin_uv_token(KeyInfo& key, std::uint8_t permissions, const std::string& rp_id,
                                                 bool may_set_pin, Deadline deadline);

 private:
  Result<webauthn::Json> make_credential_steps(const webauthn::Json& options);
  Result<webauthn::Json> get_assertion_steps(const webauthn::Json& options);
  Result<webauthn::Json> finish_ceremony(Result<webauthn::Json> result);
  Result<PinProtocol> key_agreement(CtapTransport& transport, PinUvProtocol protocol, Deadline deadline,
                                    webauthn::KeyStatus touch);
  Result<std::optional<PinUvToken>> pin_entry(KeyInfo& key, PinUvProtocol protocol, std::uint8_t permissions,
                                              const std::string& rp_id, std::optional<std::string> first_pin,
                                              bool fingerprint_blocked, Deadline deadline);
  Result<std::string> set_pin(KeyInfo& key, PinUvProtocol protocol, Deadline deadline);

  std::unique_ptr<TransportSource> source_;
  std::shared_ptr<webauthn::KeyPrompt> prompt_;
};

}  // namespace vor::ctap2
