// CTAP over NFC APDUs against fake tags and the model behind a tag.
#include <gtest/gtest.h>

#include "fakes.h"

namespace vor::testing {
namespace {

using namespace std::chrono_literals;

// Answers from a function and records every APDU.
class ScriptTag : public nfc::NfcTag {
 public:
  explicit ScriptTag(std::function<Result<Bytes>(ByteView)> answer) : answer_(std::move(answer)) {}
  // The APDU is stored before the answer is made, so a call that ends in an error is counted too.
  // The view is copied because the caller's buffer need not outlive the call.
  Result<Bytes> transceive(ByteView apdu) override {
    apdus.emplace_back(apdu.begin(), apdu.end());
    return answer_(apdu);
  }
  std::vector<Bytes> apdus;

 private:
  std::function<Result<Bytes>(ByteView)> answer_;
};

// Stands in for whoever watches an exchange. The cancel flag is set before the exchange starts, so
// the transport finds it at its first question.
struct Observer : ctap2::ExchangeObserver {
  std::vector<std::uint8_t> keep_alives;
  std::vector<bool> losses;
  bool cancel = false;
  void keep_alive(std::uint8_t s) override { keep_alives.push_back(s); }
  bool is_cancelled() override { return cancel; }
  void tag_lost(bool lost) override { losses.push_back(lost); }
};

// The two seconds run from the call, so each exchange gets a fresh deadline. Tests that want a
// timeout pass a shorter one instead.
ctap2::Deadline soon() { return ctap2::Clock::now() + 2s; }

// Builds a transport that already holds a scripted tag. The transport owns the tag, so the
// returned raw pointer is valid only as long as the transport. Callers declare the reader first,
// so it is destroyed last.
std::pair<std::unique_ptr<ctap2::NfcTransport>, ScriptTag*> over(FakeReader& reader, std::function<Result<Bytes>(ByteView)> answer) {
  auto tag = std::make_unique<ScriptTag>(std::move(answer));
  auto* raw = tag.get();
  return {std::make_unique<ctap2::NfcTransport>(reader, std::move(tag)), raw};
}

TEST(Nfc, RequestsAreCutIntoChainedApdus) {
  // Each expected APDU is a pair of class byte and data length.
  struct Case { std::size_t size; std::vector<std::pair<std::uint8_t, std::size_t>> apdus; };
  // A short APDU carries at most 255 data bytes. Class 0x90 is 0x80 with the chaining bit 0x10 set
  // and marks every piece but the last: 600 bytes become 255, 255 and 90. An empty request still
  // takes one APDU.
  const Case cases[] = {{0, {{0x80, 0}}}, {255, {{0x80, 255}}}, {256, {{0x90, 255}, {0x80, 1}}}, {600, {{0x90, 255}, {0x90, 255}, {0x80, 90}}}};
  for (const auto& c : cases) {
    FakeReader reader;
    // Each piece gets this same answer, a zero byte and status word 9000. The 600-byte request
    // collects three of them and still yields a single zero byte, so the answers to the earlier
    // pieces must not be joined in.
    auto [transport, tag] = over(reader, [](ByteView) { return Bytes{0x00, 0x90, 0x00}; });
    auto answer = transport->exchange(Bytes(c.size, 0x33), soon(), nullptr);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Bytes{0x00});
    ASSERT_EQ(tag->apdus.size(), c.apdus.size()) << c.size;
    for (std::size_t k = 0; k < c.apdus.size(); ++k) {
      const Bytes& a = tag->apdus[k];
      const bool last = k + 1 == c.apdus.size();
      EXPECT_EQ(a[0], c.apdus[k].first);
      EXPECT_EQ(Bytes(a.begin() + 1, a.begin() + 5), (Bytes{0x10, 0x80, 0x00, static_cast<std::uint8_t>(c.apdus[k].second)}));
      // Five header bytes, the data, and on the last piece one length byte for the expected
      // answer. The 600-byte request gives sizes 260, 260 and 96.
      EXPECT_EQ(a.size(), 5 + c.apdus[k].second + (last ? 1 : 0)) << c.size;
    }
  }
  FakeReader reader;
  // A bare 9000 has no body and still counts as success.
  auto [transport, tag] = over(reader, [](ByteView) { return Bytes{0x90, 0x00}; });
  ASSERT_TRUE(transport->exchange({}, soon(), nullptr));
  EXPECT_EQ(tag->apdus[0], (Bytes{0x80, 0x10, 0x80, 0x00, 0x00, 0x00}));

  // 300 bytes need two pieces, so here the refusal already meets the first one.
  auto [refusing, t2] = over(reader, [](ByteView) { return Bytes{0x6A, 0x80}; });
  EXPECT_EQ(refusing->exchange(Bytes(300, 1), soon(), nullptr).error().to_string(), "the security key refused the message (SW 6a80)");
  auto [failing, t3] = over(reader, [](ByteView) { return Bytes{0x6F, 0x00}; });
  EXPECT_EQ(failing->exchange(Bytes(3, 1), soon(), nullptr).error().to_string(), "security key error (SW 6f00)");
  // One byte cannot hold the two-byte status word, so there is nothing to interpret.
  auto [short_answer, t4] = over(reader, [](ByteView) { return Bytes{0x90}; });
  EXPECT_EQ(short_answer->exchange(Bytes(3, 1), soon(), nullptr).error().to_string(), "short answer from the security key");
}

TEST(Nfc, LongAnswersAreJoinedWithGetResponse) {
  FakeReader reader;
  int calls = 0;
  // Both answers are 16 data bytes plus a status word. The first ends in 61 10, meaning 0x10 more
  // bytes are waiting; the second ends in 90 00 and closes the chain.
  auto [transport, tag] = over(reader, [&](ByteView) {
    ++calls;
    Bytes a(18, calls == 1 ? 0xAA : 0xBB);
    a[16] = calls == 1 ? 0x61 : 0x90;
    a[17] = calls == 1 ? 0x10 : 0x00;
    return a;
  });
  auto answer = transport->exchange(Bytes{0x04}, soon(), nullptr);
  ASSERT_TRUE(answer);
  // 16 bytes of 0xAA from the first answer, then 16 of 0xBB from the second, with both status
  // words cut off.
  Bytes expected(32, 0xBB);
  std::fill_n(expected.begin(), 16, 0xAA);
  EXPECT_EQ(*answer, expected);
  // GET RESPONSE asks for exactly the 0x10 bytes that the status word announced.
  EXPECT_EQ(tag->apdus[1], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x10}));
}

// A tag that keeps announcing more data must not hold the ceremony forever.
TEST(Nfc, ResponseChainingIsBounded) {
  struct Case { const char* name; Bytes answer; bool cancel; std::chrono::milliseconds within; std::string error; };
  // 255 data bytes followed by 61 FF, so the joined answer grows with each round until it meets
  // the cap. The 61 00 cases add no data and could never reach it, so only the deadline or a
  // cancel ends them.
  Bytes big(255, 1);
  big.insert(big.end(), {0x61, 0xFF});
  const Case cases[] = {
      {"more than the size cap", big, false, 5s, "the security key's answer is too long"},
      {"empty pieces until the deadline", {0x61, 0x00}, false, 150ms, "key_timeout: the security key did not answer in time"},
      {"empty pieces until cancelled", {0x61, 0x00}, true, 5s, "key_cancelled: cancelled while the key waited"},
  };
  for (const auto& c : cases) {
    FakeReader reader;
    auto [transport, tag] = over(reader, [&](ByteView) { return c.answer; });
    Observer observer;
    observer.cancel = c.cancel;
    // Where the limit is five seconds, the cap or the cancel has to stop the loop first; otherwise
    // the error would be key_timeout.
    auto r = transport->exchange(Bytes{0x04}, ctap2::Clock::now() + c.within, &observer);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

TEST(Nfc, WorkingKeyIsPolledUntilDoneCancelledOrLate) {
  {
    FakeReader reader;
    int calls = 0;
    // Status word 9100 means still working, with the key's state in the byte before it. The first
    // two calls answer so and the third is final, which gives the observer two entries of 2.
    auto [transport, tag] = over(reader, [&](ByteView) { return ++calls < 3 ? Bytes{0x02, 0x91, 0x00} : Bytes{0x00, 0x90, 0x00}; });
    Observer observer;
    ASSERT_TRUE(transport->exchange(Bytes{0x01}, soon(), &observer));
    EXPECT_EQ(observer.keep_alives, (std::vector<std::uint8_t>{2, 2}));
    EXPECT_EQ(tag->apdus[1], (Bytes{0x80, 0x11, 0x00, 0x00, 0x00}));
  }
  {
    FakeReader reader;
    auto [transport, tag] = over(reader, [](ByteView) { return Bytes{0x01, 0x91, 0x00}; });
    Observer observer;
    observer.cancel = true;
    EXPECT_EQ(transport->exchange(Bytes{0x01}, soon(), &observer).error().to_string(), "key_cancelled: cancelled while the key waited");
    // Giving up also tells the key: the last APDU it sees is the one that ends the pending
    // request.
    EXPECT_EQ(tag->apdus.back(), (Bytes{0x80, 0x12, 0x01, 0x00}));
    // The cancel is noticed before the first keep-alive is passed on.
    EXPECT_TRUE(observer.keep_alives.empty());
  }
  {
    FakeReader reader;
    // This keep-alive lacks its state byte and there is no observer. The polling must cope with
    // both and run until the deadline.
    auto [transport, tag] = over(reader, [](ByteView) { return Bytes{0x91, 0x00}; });
    EXPECT_EQ(transport->exchange(Bytes{0x01}, ctap2::Clock::now() + 250ms, nullptr).error().to_string(),
              "key_timeout: the security key did not answer in time");
  }
}

TEST(Nfc, SelectAcceptsOnlyFidoApplets) {
  struct Case { Bytes answer; std::string error; };
  // An empty error text means the applet is accepted. The version string must match as a whole:
  // FIDO_2_1 is refused although it differs in one character.
  const Case cases[] = {
      {{'F', 'I', 'D', 'O', '_', '2', '_', '0', 0x90, 0x00}, ""},
      {{'U', '2', 'F', '_', 'V', '2', 0x90, 0x00}, ""},
      {{'F', 'I', 'D', 'O', '_', '2', '_', '1', 0x90, 0x00}, "key_not_fido2: unexpected FIDO applet version"},
      {{0x6A, 0x82}, "key_not_fido2: no FIDO applet on this tag (SW 6a82)"},
      {{0x90}, "short answer from the security key"},
  };
  for (const auto& c : cases) {
    ScriptTag tag([&](ByteView) { return c.answer; });
    auto r = ctap2::select_fido_applet(tag);
    EXPECT_EQ(r ? "" : r.error().to_string(), c.error);
    EXPECT_EQ(tag.apdus[0], (Bytes{0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01, 0x00}));
  }
  FakeReader empty;
  // An empty field is a success holding a null transport, so a caller can simply poll again. A tag
  // without the applet is an error.
  EXPECT_FALSE(ctap2::nfc_transport(empty).value());
  FakeReader wrong;
  wrong.tags.push_back(std::make_unique<ScriptTag>([](ByteView) { return Bytes{0x6A, 0x82}; }));
  EXPECT_EQ(ctap2::nfc_transport(wrong).error().key_error()->code, "key_not_fido2");
}

TEST(Nfc, LostTagIsFoundAgainAndTheRequestResent) {
  Ctap2Model model;
  FakeReader reader;
  // The raw pointer is kept to inspect the APDUs later; the reader takes ownership two lines
  // below.
  auto* second = new ModelTag(model);
  reader.tags.push_back(std::make_unique<ScriptTag>([](ByteView) { return Bytes{0x6A, 0x82}; }));  // another card: skipped
  reader.tags.push_back(std::unique_ptr<nfc::NfcTag>(second));
  auto [transport, first] = over(reader, [](ByteView) -> Result<Bytes> { return fail("NFC: Tag was lost."); });
  Observer observer;
  // 300 bytes make two pieces, so a resend that began with the second one would show in the class
  // byte checked below.
  auto answer = transport->exchange(Bytes(300, 0x04), soon(), &observer);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(observer.losses, (std::vector<bool>{true, false}));
  // The first poll finds the card that refuses the SELECT, the second finds the model tag.
  EXPECT_EQ(reader.polls, 2);
  // The new tag got a SELECT, then the request from its first piece.
  ASSERT_GE(second->apdus.size(), 3u);
  EXPECT_EQ(second->apdus[0][1], 0xA4);
  EXPECT_EQ(second->apdus[1][0], 0x90);

  // Three different error texts, each of which has to count as a lost tag and start the wait for
  // its return.
  for (const char* word : {"TagLost", "IOException", "tag_lost: the security key left the reader"}) {
    FakeReader never;
    auto [t, tag] = over(never, [&](ByteView) -> Result<Bytes> { return fail(word); });
    Observer o;
    auto r = t->exchange(Bytes{0x04}, ctap2::Clock::now() + 200ms, &o);
    // When the tag stays away, the deadline gives key_not_found rather than key_timeout.
    EXPECT_EQ(r.error().to_string(), "key_not_found: the security key was not held against the phone again") << word;
    Observer cancelling;
    cancelling.cancel = true;
    EXPECT_EQ(t->exchange(Bytes{0x04}, soon(), &cancelling).error().to_string(),
              "key_cancelled: cancelled while waiting for the security key");
  }
  // An error that does not speak of a lost tag ends the exchange at once with its text unchanged.
  FakeReader other;
  auto [t, tag] = over(other, [](ByteView) -> Result<Bytes> { return fail("reader unplugged"); });
  EXPECT_EQ(t->exchange(Bytes{0x04}, soon(), nullptr).error().to_string(), "reader unplugged");
}

TEST(Nfc, WholeCeremonyOverTheModelTag) {
  Ctap2Model model;
  model.set_pin("8642");
  FakeReader reader;
  // Both tags stand before the same model, so the credential made through one is known behind the
  // other.
  for (int k = 0; k < 2; ++k) reader.tags.push_back(std::make_unique<ModelTag>(model));
  auto prompt = std::make_shared<ScriptedPrompt>();
  // The PIN is scripted twice because a registration and a sign-in follow.
  prompt->pins = {"8642", "8642"};
  ctap2::Ctap2Backend backend(std::make_unique<ModelSource>([&reader] { return ctap2::nfc_transport(reader).value(); }), prompt);
  const webauthn::Json options = {{"rp", {{"id", "r.test"}}}, {"user", {{"id", "AQ"}}}, {"challenge", "Y2g"}};
  const auto reg = backend.make_credential(options);
  ASSERT_TRUE(reg) << reg.error().to_string();
  const webauthn::Json request = {{"rpId", "r.test"}, {"challenge", "c2k"}, {"allowCredentials", webauthn::Json::array({{{"id", (*reg)["id"]}}})}};
  const auto assertion = backend.get_assertion(request);
  ASSERT_TRUE(assertion) << assertion.error().to_string();
}

}  // namespace
}  // namespace vor::testing
