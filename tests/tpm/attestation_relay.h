// The server side of attestation, for tests: makes the credential with
// tpm2_makecredential (no TPM) for the attestation key it is shown, then
// checks what the device proves with it.
#pragma once

#include <filesystem>
#include <string>

#include "identity/tpm/attestation.h"

namespace vor::test {

class AttestationRelay final : public tpm::AttestationRelay {
 public:
  explicit AttestationRelay(std::filesystem::path folder) : folder_(std::move(folder)) {}

  Result<tpm::AttestationChallenge> attest_start(const tpm::AttestationStart& request) override;

  // The credential is made for this name instead of the key's (a server
  // talking about another attestation key).
  void use_wrong_name() { wrong_name_ = true; }

  // Checks a proof as the server would: the secret, the certification's
  // signature by the attestation key, its nonce and the certified key.
  // Empty when all holds, else what failed.
  std::string check(const tpm::TpmProof& proof, ByteView device_point) const;

  int starts() const { return starts_; }
  const tpm::AttestationStart& last_request() const { return last_; }

 private:
  std::filesystem::path folder_;
  bool wrong_name_ = false;
  int starts_ = 0;
  tpm::AttestationStart last_;
  Bytes secret_;
  Bytes nonce_;
  std::string session_;
};

}  // namespace vor::test
