// Runs registrations and sign-ins through the CTAP2 client, CTAPHID framing
// and the authenticator model, and writes each credential (as the server
// receives it) with its challenge to a file for the WebAuthn verifier.
//
//   seckeys_ceremonies out.json
#include <cstdio>
#include <fstream>
#include <iostream>

#include "fakes.h"

using namespace vor;
using namespace vor::testing;
using webauthn::Json;

namespace {

// Gathers the outcome of the ceremonies. A failed one adds to failures and leaves no entry in the
// JSON, so the two counts together give the number of ceremonies run.
struct Run {
  Json ceremonies = Json::array();
  int failures = 0;

  void record(const char* type, const std::string& rp_id, const std::string& challenge, Result<Json> credential) {
    if (!credential) {
      std::cerr << type << " failed: " << credential.error().to_string() << "\n";
      ++failures;
      return;
    }
    // Has to come before the push_back, which copies the credential into the output as it is at
    // that moment.
    webauthn::prf_result(*credential);  // the server never sees the PRF members
    ceremonies.push_back({{"type", type}, {"rpId", rp_id}, {"challenge", challenge}, {"credential", *credential}});
  }
};

// A new 32-byte challenge per ceremony, kept by the caller so that the verifier can be given the
// same one.
std::string challenge() { return vor::encode_base64url(webauthn::random_bytes(32).value()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: seckeys_ceremonies out.json\n";
    return 2;
  }
  Run run;
  // A key without a pin starts with none set on the model.
  struct Key { Ctap2Model::Config config; const char* rp_id; std::optional<std::string> pin; const char* name; };
  const Key keys[] = {
      {{.protocols = {2, 1}}, "login.example.test", "4321", "PIN protocol Two"},
      {{.protocols = {1}}, "example.test", "123456", "PIN protocol One"},
      {{.client_pin = false}, "new-pin.example.test", std::nullopt, "PIN set during registration"},
      {{.client_pin = std::nullopt, .uv = true, .pin_uv_auth_token = false}, "fingerprint.example.test", std::nullopt,
       "built-in verification"},
      {{.uv = true}, "uv-token.example.test", std::nullopt, "fingerprint token"},
  };
  for (const auto& key : keys) {
    // Declared before the backend and so destroyed after it, since the source's lambda holds a
    // reference to the model.
    Ctap2Model model(key.config);
    if (key.pin) model.set_pin(*key.pin);
    auto prompt = std::make_shared<ScriptedPrompt>();
    // Eight answers are more than the five ceremonies of a key need when one PIN is asked for per
    // ceremony. The fallback 24680 becomes the new PIN of a key that has none.
    for (int k = 0; k < 8; ++k) prompt->pins.push_back(key.pin.value_or("24680"));
    // Opening the key makes a new device and a new CTAPHID channel, but the model behind them
    // stays the same, so the PIN and the credentials carry over between ceremonies.
    auto source = std::make_unique<ModelSource>([&model] {
      auto device = std::make_unique<FakeHidDevice>(&model);
      return std::unique_ptr<ctap2::CtapTransport>(ctap2::ctaphid_init(std::move(device)).value());
    });
    ctap2::Ctap2Backend backend(std::move(source), prompt);

    std::vector<std::string> ids;
    // The last byte of the user id is r, so the two registrations are for different users and the
    // sign-ins below can offer two credentials.
    for (int r = 0; r < 2; ++r) {
      const std::string c = challenge();
      const Json options = {{"rp", {{"id", key.rp_id}, {"name", "Example"}}},
                            {"user", {{"id", vor::encode_base64url(Bytes{1, 2, 3, static_cast<std::uint8_t>(r)})}, {"name", "ada"}, {"displayName", "Ada"}}},
                            {"challenge", c},
                            {"pubKeyCredParams", Json::parse(R"([{"type":"public-key","alg":-7},{"type":"public-key","alg":-257}])")},
                            {"vorPrf", Json::object()}};
      auto credential = backend.make_credential(options);
      // The id must be copied out before the credential is moved into record().
      if (credential) ids.push_back((*credential)["id"]);
      run.record("registration", key.rp_id, c, std::move(credential));
    }
    // With no registered credential there is nothing to sign in with, and record() has already
    // counted the failures. A full run gives 5 keys times 2 + 3 ceremonies, or 25 entries.
    for (int a = 0; a < 3 && !ids.empty(); ++a) {
      const std::string c = challenge();
      Json allow = Json::array();
      for (const auto& id : ids) allow.push_back({{"id", id}, {"type", "public-key"}});
      const Json options = {{"rpId", key.rp_id}, {"challenge", c}, {"allowCredentials", allow},
                            {"vorPrf", {{"salt", vor::encode_base64url(Bytes(32, 7))}}}};
      run.record("authentication", key.rp_id, c, backend.get_assertion(options));
    }
    std::cerr << key.name << ": done\n";
  }
  // The temporary stream is closed at the end of this statement, so the file is written before the
  // summary. It is written after failures too, with the ceremonies that worked.
  std::ofstream(argv[1]) << Json{{"ceremonies", run.ceremonies}}.dump(2);
  std::cout << run.ceremonies.size() << " ceremonies written, " << run.failures << " failed\n";
  // Exit status 1 means that some ceremony failed, and 2 above means a wrong command line.
  return run.failures == 0 ? 0 : 1;
}
