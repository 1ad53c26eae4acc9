// Costs of the security-key path that are ours rather than the key's: CBOR,
// the PIN protocol's key agreement, CTAPHID framing, and whole ceremonies
// through the client against the authenticator model.
#include <benchmark/benchmark.h>

#include "fakes.h"

namespace {

using namespace vor;
using namespace vor::testing;

// Lets the model answer one real request, so the CBOR benchmarks work on an answer of realistic
// shape. The request is one command byte followed by a CBOR map.
Bytes make_credential_answer() {
  Ctap2Model model({.client_pin = std::nullopt, .uv = true, .pin_uv_auth_token = false});
  // The integer keys are CTAP2's parameter numbers: 1 client data hash (32 bytes), 2 relying
  // party, 3 user, 4 accepted algorithms (-7 is ES256), 7 options.
  cbor::Map params{{1, Bytes(32, 1)}, {2, cbor::Map{{"id", "r.test"}}}, {3, cbor::Map{{"id", Bytes{1}}}},
                   {4, cbor::Array{cbor::Value(cbor::Map{{"alg", -7}, {"type", "public-key"}})}}, {7, cbor::Map{{"uv", true}}}};
  Bytes request{ctap2::command::kMakeCredential};
  cbor::encode_into(cbor::Value(params), request);
  Bytes answer = model.process(request);
  // The first byte is the CTAP status, not CBOR; decoding must start after it.
  return Bytes(answer.begin() + 1, answer.end());
}

void BM_CborDecodeMakeCredentialAnswer(benchmark::State& state) {
  const Bytes answer = make_credential_answer();
  for (auto _ : state) benchmark::DoNotOptimize(cbor::decode(answer));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_CborDecodeMakeCredentialAnswer);

void BM_CborEncodeMakeCredentialAnswer(benchmark::State& state) {
  // Decoded once before the loop, so only encoding is timed.
  const cbor::Value value = cbor::decode(make_credential_answer()).value();
  for (auto _ : state) benchmark::DoNotOptimize(cbor::encode(value));
}
BENCHMARK(BM_CborEncodeMakeCredentialAnswer);

void BM_PinProtocolKeyAgreement(benchmark::State& state) {
  const auto peer = crypto::p256_generate();
  const cbor::Map peer_key = ctap2::agreement_cose_key(peer.public_key);
  // The benchmark argument is the protocol number itself, 1 or 2.
  const auto protocol = static_cast<ctap2::PinUvProtocol>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ctap2::pin_protocol_new(protocol, peer_key));
}
BENCHMARK(BM_PinProtocolKeyAgreement)->Arg(1)->Arg(2);

// Frames written by one side are read back by the other.
class Loopback : public hid::HidDevice {
 public:
  // The view only borrows the caller's buffer, so the packet is copied to last until it is read.
  Result<void> write(ByteView packet) override {
    packets_.emplace_back(packet.begin(), packet.end());
    return {};
  }
  // With nothing left it returns success without a packet at once, and doesn't wait out the
  // timeout.
  Result<std::optional<Bytes>> read(std::chrono::milliseconds) override {
    if (next_ == packets_.size()) return std::optional<Bytes>();
    return std::optional<Bytes>(packets_[next_++]);
  }
  // Both must go back together: after 10 packets were read, clearing alone would leave `next_` at
  // 10 with size 0, the equality test in `read` would miss, and the index would run past the end.
  void reset() { packets_.clear(); next_ = 0; }

 private:
  std::vector<Bytes> packets_;
  std::size_t next_ = 0;
};

void BM_CtaphidLargestMessageRoundTrip(benchmark::State& state) {
  Loopback device;
  const Bytes payload(ctap2::kMaxHidMessage, 0x5A);
  for (auto _ : state) {
    // Without this, each round's packets would stay in memory beside those of the rounds before.
    device.reset();
    (void)ctap2::ctaphid_send(device, 0x01020304, ctap2::kHidCbor, payload);
    // One thread is enough because the send has queued its packets before the receive starts. Both
    // sides use the same channel number.
    benchmark::DoNotOptimize(ctap2::ctaphid_receive(device, 0x01020304, ctap2::Clock::now() + std::chrono::seconds(1), nullptr));
  }
  // Counts the payload once per round trip, without the framing bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_CtaphidLargestMessageRoundTrip);

// One PIN sign-in with hmac-secret, over CTAPHID, against the model.
void BM_PinSignInOverCtaphid(benchmark::State& state) {
  // Declared before the backend, whose device source holds a reference to it, so it is destroyed
  // after the backend.
  Ctap2Model model;
  model.set_pin("1234");
  auto prompt = std::make_shared<ScriptedPrompt>();
  // Each call of the source opens a new fake device and runs CTAPHID init on it, but all share one
  // model, so the PIN and the credential outlast a single device.
  ctap2::Ctap2Backend backend(std::make_unique<ModelSource>([&model] {
                                auto device = std::make_unique<FakeHidDevice>(&model);
                                device->keepalives_per_touch = 0;
                                return std::unique_ptr<ctap2::CtapTransport>(ctap2::ctaphid_init(std::move(device)).value());
                              }),
                              prompt);
  // One PIN is queued for the registration here, and one more before each sign-in in the loop.
  prompt->pins.push_back("1234");
  const webauthn::Json creation = {{"rp", {{"id", "r.test"}}}, {"user", {{"id", "AQ"}}}, {"challenge", "Y2g"}, {"vorPrf", webauthn::Json::object()}};
  const std::string id = backend.make_credential(creation).value()["id"];
  // Names the credential just registered; the salt is 32 bytes, the length hmac-secret takes.
  const webauthn::Json request = {{"rpId", "r.test"}, {"challenge", "c2k"}, {"allowCredentials", webauthn::Json::array({{{"id", id}}})},
                                  {"vorPrf", {{"salt", vor::encode_base64url(Bytes(32, 3))}}}};
  for (auto _ : state) {
    prompt->pins.push_back("1234");
    benchmark::DoNotOptimize(backend.get_assertion(request));
  }
}
BENCHMARK(BM_PinSignInOverCtaphid)->Unit(benchmark::kMillisecond);

// A sign-in with neither PIN nor CTAPHID, to set beside the one above. Registration happens before
// the loop and isn't timed.
void BM_SoftAuthenticatorSignIn(benchmark::State& state) {
  auto soft = authenticator::memory_soft_authenticator();
  const webauthn::Json creation = {{"rp", {{"id", "r.test"}}}, {"challenge", "Y2g"}};
  const std::string id = soft->make_credential(creation).value()["id"];
  const webauthn::Json request = {{"rpId", "r.test"}, {"challenge", "c2k"}, {"allowCredentials", webauthn::Json::array({{{"id", id}}})}};
  for (auto _ : state) benchmark::DoNotOptimize(soft->get_assertion(request));
}
BENCHMARK(BM_SoftAuthenticatorSignIn)->Unit(benchmark::kMicrosecond);

}  // namespace
