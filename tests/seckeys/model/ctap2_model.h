// A CTAP2 authenticator for tests: getInfo, clientPIN (protocols 1 and 2,
// PIN retries, setPIN, PIN and built-in verification tokens), makeCredential
// (packed self attestation), getAssertion and hmac-secret. It refuses requests
// that are not canonical CBOR, and a test can script any answer.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "identity/authenticator/authenticator.h"
#include "identity/cbor/cbor.h"
#include "identity/ctap2/ctap2.h"

namespace vor::testing {

class Ctap2Model {
 public:
  struct Config {
    std::vector<std::string> versions{"FIDO_2_0", "FIDO_2_1"};
    std::vector<std::string> extensions{"hmac-secret"};
    std::vector<std::uint64_t> protocols{2, 1};
    std::optional<bool> client_pin = true;  // none: the key has no PIN support
    std::optional<bool> uv = std::nullopt;  // built-in verification (fingerprint)
    bool pin_uv_auth_token = true;
    std::uint64_t min_pin_length = 4;
    bool honour_hmac_secret = true;  // false: lists the extension but never enables it
  };

  explicit Ctap2Model(Config config);
  Ctap2Model() : Ctap2Model(Config{}) {}

  // One request (command byte and CBOR) in, the answer (status and CBOR) out.
  Bytes process(ByteView request);

  // Answers to give instead of processing, per command byte, in order
  // (whatever bytes they are).
  std::map<std::uint8_t, std::deque<Bytes>> scripted;
  // Outcomes of the next built-in verifications: 0 success, else the status.
  std::deque<std::uint8_t> uv_outcomes;
  // The request's command byte of every request received, and its parameters.
  std::vector<std::pair<std::uint8_t, cbor::Value>> received;
  // PINs that setPIN refuses as too simple.
  std::set<std::string> refused_pins;
  // Leave the credential out of assertions (key 1).
  bool omit_assertion_credential = false;
  // Whether the last command needed the user's presence (for keep-alives).
  bool last_needed_touch = false;

  void set_pin(const std::string& pin);
  std::uint32_t pin_retries() const { return pin_retries_; }
  std::size_t credential_count() const { return credentials_.size(); }

 private:
  struct Credential {
    std::string rp_id;
    Bytes user_id;
    authenticator::CredentialKey key;
    Bytes cred_random;  // hmac-secret
    bool hmac = false;
  };

  Bytes get_info();
  Bytes client_pin(const cbor::Map& p);
  Bytes make_credential(const cbor::Map& p);
  Bytes get_assertion(const cbor::Map& p);
  std::optional<std::uint8_t> check_verification(const cbor::Map& p, std::int64_t k, std::uint8_t permission,
                                                 const std::string& rp_id, ByteView client_data_hash, bool& verified);
  Result<ctap2::PinProtocol> shared_with(const cbor::Map& p, std::int64_t protocol_key, std::int64_t platform_key);
  Bytes new_token(std::uint8_t permissions, std::optional<std::string> rp_id, ctap2::PinUvProtocol protocol,
                  const ctap2::PinProtocol& shared);
  void regenerate_agreement_key();

  Config config_;
  crypto::KeyPair agreement_;
  std::optional<Bytes> pin_hash_;
  std::uint32_t pin_retries_ = 8;
  int consecutive_mismatches_ = 0;
  Bytes token_;
  std::uint8_t token_permissions_ = 0;
  std::optional<std::string> token_rp_id_;
  std::uint32_t counter_ = 0;
  std::map<std::string, Credential> credentials_;  // by the id's bytes
};

}  // namespace vor::testing
