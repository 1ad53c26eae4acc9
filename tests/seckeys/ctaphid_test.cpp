// CTAPHID framing against a fake HID device that speaks the key's side.
#include <gtest/gtest.h>

#include "fakes.h"

namespace vor::testing {
namespace {

using namespace std::chrono_literals;
constexpr std::uint32_t kChannel = FakeHidDevice::kChannel;

// Records the status bytes of keep-alives in order of arrival. cancel is set before the exchange
// and then answers every is_cancelled() call the same way.
struct CountingObserver : ctap2::ExchangeObserver {
  std::vector<std::uint8_t> keep_alives;
  bool cancel = false;
  void keep_alive(std::uint8_t s) override { keep_alives.push_back(s); }
  bool is_cancelled() override { return cancel; }
  void tag_lost(bool) override {}
};

Bytes payload(std::size_t n) {
  Bytes b(n);
  // Gives 1, 8, 15 and so on, modulo 256. As 7 is odd, 256 bytes in a row are all different, so a
  // lost, repeated or swapped packet changes the joined data.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

// Long enough for the fake to answer, and short enough that a hang fails the test soon.
ctap2::Deadline soon() { return ctap2::Clock::now() + 2s; }

TEST(Ctaphid, SendSplitsIntoSixtyFourBytePackets) {
  struct Case { std::size_t size; std::size_t packets; };
  // The first packet has 64 - 7 = 57 bytes of payload and a later one 64 - 5 = 59. The sizes lie
  // on both sides of these limits, and 57 + 128 * 59 = 7609 is the largest message, in 129
  // packets.
  for (const auto& c : {Case{0, 1}, Case{57, 1}, Case{58, 2}, Case{57 + 59, 2}, Case{57 + 59 + 1, 3}, Case{7609, 129}}) {
    FakeHidDevice device(nullptr);
    const Bytes data = payload(c.size);
    ASSERT_TRUE(ctap2::ctaphid_send(device, kChannel, ctap2::kHidCbor, data)) << c.size;
    ASSERT_EQ(device.from_host.size(), c.packets) << c.size;
    const Bytes& init = device.from_host[0];
    // The head is the channel in four bytes, the command with its high bit set, and the length
    // with the high byte first.
    EXPECT_EQ(Bytes(init.begin(), init.begin() + 7),
              (Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x90, static_cast<std::uint8_t>(c.size >> 8), static_cast<std::uint8_t>(c.size)}));
    Bytes joined(init.begin() + 7, init.end());
    for (std::size_t k = 1; k < device.from_host.size(); ++k) {
      // Continuations count from 0, so packet k carries k - 1.
      EXPECT_EQ(device.from_host[k][4], k - 1) << c.size;
      joined.insert(joined.end(), device.from_host[k].begin() + 5, device.from_host[k].end());
    }
    // Past the payload every byte is zero.
    EXPECT_EQ(Bytes(joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(c.size)), data);
    EXPECT_TRUE(std::all_of(joined.begin() + static_cast<std::ptrdiff_t>(c.size), joined.end(), [](auto b) { return b == 0; }));
  }
  FakeHidDevice device(nullptr);
  // One more byte would need sequence number 128, whose high bit marks a first packet. The length
  // is checked before anything is written, so the key never sees half a message.
  auto r = ctap2::ctaphid_send(device, kChannel, ctap2::kHidCbor, payload(7610));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "message too long for CTAPHID");
  EXPECT_TRUE(device.from_host.empty());
}

TEST(Ctaphid, ReceiveReassemblesAcrossOtherTraffic) {
  for (std::size_t size : {0u, 1u, 57u, 58u, 200u, 7609u}) {
    FakeHidDevice device(nullptr);
    const Bytes data = payload(size);
    auto frames = FakeHidDevice::frames(kChannel, ctap2::kHidCbor, data);
    // A stray continuation and a message of another channel come first, and
    // another channel's continuation interrupts ours.
    Bytes stray(64, 0);
    // A clear high bit makes this a continuation, number 5, with no message before it.
    stray[4] = 0x05;
    device.to_host.push_back(stray);
    for (auto& f : FakeHidDevice::frames(0x11111111, ctap2::kHidCbor, Bytes(3, 9))) device.to_host.push_back(f);
    for (std::size_t k = 0; k < frames.size(); ++k) {
      device.to_host.push_back(frames[k]);
      if (k == 0) {
        // The second packet of a 100-byte message has sequence number 0, the very number expected
        // next on our channel. The channel alone tells them apart.
        Bytes other = FakeHidDevice::frames(0x22222222, ctap2::kHidCbor, Bytes(100, 1))[1];
        device.to_host.push_back(other);
      }
    }
    auto r = ctap2::ctaphid_receive(device, kChannel, soon(), nullptr);
    ASSERT_TRUE(r) << size << ": " << r.error().to_string();
    EXPECT_EQ(r->first, ctap2::kHidCbor);
    EXPECT_EQ(r->second, data) << size;
  }
}

TEST(Ctaphid, ReceiveRefusesBrokenMessages) {
  struct Case { const char* name; std::vector<Bytes> packets; std::string error; };
  auto frames = FakeHidDevice::frames(kChannel, ctap2::kHidCbor, payload(200));
  // The 200 bytes take four packets. After the swap, continuation 1 arrives where 0 is due.
  std::swap(frames[1], frames[2]);
  Bytes too_long = FakeHidDevice::frames(kChannel, ctap2::kHidCbor, {})[0];
  // The length field now claims one byte more than the largest message, which must be refused from
  // the first packet without waiting for the rest.
  too_long[5] = 0x1D;
  too_long[6] = 0xBA;  // 7610
  const Case cases[] = {
      {"continuation out of sequence", frames, "CTAPHID: continuation packet out of sequence"},
      {"length above the largest message", {too_long}, "CTAPHID message too long"},
      {"message cut short", {FakeHidDevice::frames(kChannel, ctap2::kHidCbor, payload(100))[0]},
       "key_timeout: the security key did not answer in time"},
  };
  for (const auto& c : cases) {
    FakeHidDevice device(nullptr);
    for (const auto& p : c.packets) device.to_host.push_back(p);
    // The message cut short runs to its deadline, so the limit is kept small.
    auto r = ctap2::ctaphid_receive(device, kChannel, ctap2::Clock::now() + 100ms, nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

TEST(Ctaphid, ErrorPacketsAndOtherCommands) {
  FakeHidDevice device(nullptr);
  ctap2::CtapHidChannel channel(std::make_unique<FakeHidDevice>(nullptr), kChannel);
  // The channel owns the device, and the cast holds because a FakeHidDevice was passed in just
  // above.
  auto& fake = static_cast<FakeHidDevice&>(channel.device());
  // The answer has the right channel but not the CBOR command, so the client must read on until
  // the error packet.
  for (auto& f : FakeHidDevice::frames(kChannel, 0x81, Bytes{1})) fake.to_host.push_back(f);  // a PING answer, dropped
  for (auto& f : FakeHidDevice::frames(kChannel, ctap2::kHidError, Bytes{0x2D})) fake.to_host.push_back(f);
  auto r = ctap2::ctaphid_cbor(channel, Bytes{0x04}, soon(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "security key error 0x2d");
  // An error packet without its code byte must not be read past its end. It is reported as code 0.
  for (auto& f : FakeHidDevice::frames(kChannel, ctap2::kHidError, Bytes{})) fake.to_host.push_back(f);
  EXPECT_EQ(ctap2::ctaphid_cbor(channel, Bytes{0x04}, soon(), nullptr).error().to_string(), "security key error 0x00");
}

TEST(Ctaphid, InitSkipsStaleAnswersAndTimesOut) {
  Ctap2Model model;
  auto device = std::make_unique<FakeHidDevice>(&model);
  device->stale_init_first = true;
  // Taken before the move. The channel owns the device from then on, so the pointer is good for as
  // long as the channel lives.
  auto* fake = device.get();
  auto channel = ctap2::ctaphid_init(std::move(device));
  ASSERT_TRUE(channel) << channel.error().to_string();
  EXPECT_EQ((*channel)->channel(), kChannel);
  // INIT goes to the broadcast channel, which is open to other programs too. Its 8-byte payload is
  // a nonce that the answer repeats, so an answer to an earlier request can be recognised and
  // skipped.
  EXPECT_EQ(Bytes(fake->from_host[0].begin(), fake->from_host[0].begin() + 7), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0, 8}));
  // An exchange on the new channel shows that the stale answer left nothing behind in the packet
  // stream.
  auto info = (*channel)->exchange(Bytes{0x04}, soon(), nullptr);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)[0], 0);

  const auto started = ctap2::Clock::now();
  auto quiet = std::make_unique<FakeHidDevice>(nullptr);
  quiet->answer_init = false;
  auto silent = ctap2::ctaphid_init(std::move(quiet));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().to_string(), "key_timeout: the security key did not answer in time");
  // ctaphid_init() is given no deadline and uses its own, so this test takes at least three
  // seconds.
  EXPECT_GE(ctap2::Clock::now() - started, 3s);
}

TEST(Ctaphid, KeepAlivesReachTheObserverAndCancelIsSentOnce) {
  Ctap2Model model({.client_pin = std::nullopt, .uv = true, .pin_uv_auth_token = false});
  auto device = std::make_unique<FakeHidDevice>(&model);
  device->keepalives_per_touch = 5;
  auto* fake = device.get();
  auto channel = ctap2::ctaphid_init(std::move(device)).value();
  // A complete makeCredential request, written by hand because no backend is involved. The "uv"
  // option replaces a token, to suit the model's configuration.
  cbor::Map params{{1, Bytes(32, 1)}, {2, cbor::Map{{"id", "r"}}}, {3, cbor::Map{{"id", Bytes{1}}}},
                   {4, cbor::Array{cbor::Value(cbor::Map{{"alg", -7}, {"type", "public-key"}})}}, {7, cbor::Map{{"uv", true}}}};
  Bytes request{ctap2::command::kMakeCredential};
  cbor::encode_into(cbor::Value(params), request);

  CountingObserver observer;
  auto answer = channel->exchange(request, soon(), &observer);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)[0], 0);
  // Five keep-alives, each with status 2, which means that the key is waiting for a touch.
  EXPECT_EQ(observer.keep_alives, std::vector<std::uint8_t>(5, 2));

  CountingObserver cancelling;
  cancelling.cancel = true;
  // Leaves the count below with the packets of the second exchange alone.
  fake->from_host.clear();
  answer = channel->exchange(request, soon(), &cancelling);
  // A cancelled exchange still succeeds as an exchange. The key answers the cancel with a status
  // byte, and it is up to the caller to turn that into an error.
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Bytes{ctap2::status::kKeepAliveCancel});
  const auto cancels = std::count_if(fake->from_host.begin(), fake->from_host.end(), [](const Bytes& p) { return p[4] == ctap2::kHidCancel; });
  // The observer goes on saying "cancelled" during the wait, but the key must get a single cancel
  // packet.
  EXPECT_EQ(cancels, 1);
}

TEST(Ctaphid, ReadPacketGivesUpAtTheDeadline) {
  FakeHidDevice device(nullptr);
  const auto started = ctap2::Clock::now();
  auto r = ctap2::read_packet(device, started + 120ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key_error()->code, "key_timeout");
  EXPECT_GE(ctap2::Clock::now() - started, 120ms);
  // This deadline has already passed, and the answer is the same timeout rather than a wait
  // without end.
  EXPECT_EQ(ctap2::read_packet(device, started).error().key_error()->code, "key_timeout");
}

TEST(Ctaphid, WholeCeremonyOverTheFakeDevice) {
  Ctap2Model model;
  model.set_pin("1357");
  auto prompt = std::make_shared<ScriptedPrompt>();
  // One PIN for the registration and one for the sign-in.
  prompt->pins = {"1357", "1357"};
  // The sign-in may run over a new device and channel. The credential lives in the model, so it is
  // still found.
  ctap2::Ctap2Backend backend(std::make_unique<ModelSource>([&model] {
                                return std::unique_ptr<ctap2::CtapTransport>(
                                    ctap2::ctaphid_init(std::make_unique<FakeHidDevice>(&model)).value());
                              }),
                              prompt);
  const webauthn::Json options = {{"rp", {{"id", "r.test"}}}, {"user", {{"id", "AQ"}}}, {"challenge", "Y2g"}, {"vorPrf", webauthn::Json::object()}};
  const auto reg = backend.make_credential(options);
  ASSERT_TRUE(reg) << reg.error().to_string();
  // The touch status is shown once per command however many keep-alives come.
  EXPECT_EQ(std::count(prompt->statuses.begin(), prompt->statuses.end(), webauthn::KeyStatus::touch), 1);
  // The allowCredentials entry has no "type", and the client must accept it by its id alone.
  const webauthn::Json request = {{"rpId", "r.test"}, {"challenge", "c2k"},
                                  {"allowCredentials", webauthn::Json::array({{{"id", (*reg)["id"]}}})},
                                  {"vorPrf", {{"salt", vor::encode_base64url(Bytes(32, 3))}}}};
  const auto assertion = backend.get_assertion(request);
  ASSERT_TRUE(assertion) << assertion.error().to_string();
  EXPECT_TRUE(assertion->contains("vorPrf"));
}

}  // namespace
}  // namespace vor::testing
