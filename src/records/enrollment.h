// The bodies a device exchanges with the enrollment service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "records/device_files.h"

namespace vor {

// Written as a nested object inside EnrollRequest or alone by its own function, with the same five
// keys in this order.
struct TpmActivationProof {
  std::string session_id;
  std::string activated_secret;
  std::string key_public;
  std::string certify_info;
  std::string certify_signature;
  bool operator==(const TpmActivationProof&) const = default;
};

// The optional members are left out when absent, never written as null.
struct EnrollRequest {
  std::string csr_pem;
  std::string hostname;
  std::string os;
  std::string client_version;
  std::string wg_public_key;
  std::string key_storage;  // "software", "tpm", "secure-enclave" or "android"
  std::optional<TpmActivationProof> attestation;
  std::optional<std::string> attestation_error;
  // An empty list is not an absent one: it is written as [], while nullopt drops the key.
  std::optional<std::vector<std::string>> android_attestation;
  bool operator==(const EnrollRequest&) const = default;
};

// With no certificate and an empty chain, only ek_public and ak_public are written.
struct AttestStartRequest {
  std::optional<std::string> ek_certificate;  // left out when absent
  std::vector<std::string> ek_chain;          // left out when empty
  std::string ek_public;
  std::string ak_public;
  bool operator==(const AttestStartRequest&) const = default;
};

struct AttestRebindRequest {
  std::string session_id;
  std::string ak_public;
  bool operator==(const AttestRebindRequest&) const = default;
};

// Member order matters to readers of the array form, which takes all ten values by position. The
// strings are owned, so the record does not depend on the parsed text staying alive.
struct EnrollResponse {
  std::string device_id;
  std::string status;
  // A null value and a missing key both read as nullopt.
  std::optional<std::string> verification_code;
  std::string certificate_pem;
  std::string ca_pem;
  // Parsed during reading, so bad address syntax such as "10.99.0" fails the whole response.
  Ipv4Address address;
  std::string psk;
  std::string server_key;
  Ipv4Address gateway;
  std::string key_protection;
  bool operator==(const EnrollResponse&) const = default;
};

// The values are kept as received: reading does not check for base64, and an empty nonce is
// accepted.
struct AttestStartResponse {
  std::string session_id;
  std::string credential;
  std::string nonce;
  bool operator==(const AttestStartResponse&) const = default;
};

struct AttestRebindResponse {
  std::string credential;
  bool operator==(const AttestRebindResponse&) const = default;
};

std::string enroll_request_to_json(const EnrollRequest& request);
std::string tpm_activation_proof_to_json(const TpmActivationProof& proof);
std::string attest_start_request_to_json(const AttestStartRequest& request);
std::string attest_rebind_request_to_json(const AttestRebindRequest& request);
// Unknown keys are skipped, but a missing required key such as psk is an error giving its line and
// column.
Result<EnrollResponse> enroll_response_from_json(std::string_view text);
Result<AttestStartResponse> attest_start_response_from_json(std::string_view text);
Result<AttestRebindResponse> attest_rebind_response_from_json(std::string_view text);

}  // namespace vor
