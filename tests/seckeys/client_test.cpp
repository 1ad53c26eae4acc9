// The CTAP2 client against the authenticator model behind the transport
// interface: PIN and fingerprint verification, hmac-secret, and the answers
// of a key that says no or says something malformed.
#include <gtest/gtest.h>

#include "fakes.h"

namespace vor::testing {
namespace {

using webauthn::Json;
using webauthn::KeyStatus;
namespace st = ctap2::status;

// One model, one scripted prompt and one backend, wired together for a test. The backend owns the
// source, and the raw pointer to it is for reading the poll and finish counts. The source's lambda
// keeps this, so a Rig has to stay where it was built. The model is declared first and therefore
// outlives the backend that uses it.
struct Rig {
  Ctap2Model model;
  std::shared_ptr<ScriptedPrompt> prompt = std::make_shared<ScriptedPrompt>();
  ModelSource* source = nullptr;
  std::unique_ptr<ctap2::Ctap2Backend> backend;

  // empty_polls is how many times the source finds no key before it hands one over: with 2, the
  // third poll succeeds. The tests pass -1 for a key that never comes.
  explicit Rig(Ctap2Model::Config config = {}, int empty_polls = 0) : model(std::move(config)) {
    auto s = std::make_unique<ModelSource>([this] { return std::make_unique<ModelTransport>(model); }, empty_polls);
    // Must be read before the move below, which leaves s empty.
    source = s.get();
    backend = std::make_unique<ctap2::Ctap2Backend>(std::move(s), prompt);
  }
  // Commands the key received, clientPin subcommands as 0x60 + n.
  std::vector<int> commands() const {
    std::vector<int> out;
    for (const auto& [c, p] : model.received) {
      // Parameter 2 of clientPin is its subcommand. A command without parameters, such as getInfo,
      // has no map, so sub stays null.
      const cbor::Value* sub = p.map() ? p.map()->find(2) : nullptr;
      // Subcommand 9 of clientPin becomes 0x69, while getInfo stays 0x04. The added 0x60 lets a
      // test compare the whole conversation as one flat list.
      out.push_back(c == ctap2::command::kClientPin && sub && sub->uint64() ? 0x60 + static_cast<int>(*sub->uint64()) : c);
    }
    return out;
  }
  const cbor::Map& last_params(std::uint8_t command) const {
    // Searches from the newest command back, so after two sign-ins this gives the second. The
    // command must have carried a map, because the result is dereferenced unchecked. The reference
    // points into model.received, so it should be used before that list changes.
    for (auto it = model.received.rbegin(); it != model.received.rend(); ++it)
      if (it->first == command) return *it->second.map();
    throw std::runtime_error("command not received");
  }
};

// The smallest options that register a credential. The user id is base64url for "user", and
// sign-in must return it as the user handle. With prf, an empty vorPrf object asks for
// hmac-secret.
Json creation(bool prf = false) {
  Json o = {{"rp", {{"id", "r.test"}}}, {"user", {{"id", "dXNlcg"}, {"name", "u"}}}, {"challenge", "Y2hhbGxlbmdl"},
            {"pubKeyCredParams", Json::parse(R"([{"type":"public-key","alg":-7}])")}};
  if (prf) o["vorPrf"] = Json::object();
  return o;
}

// Puts the salt in at whatever length it has, so a test can pass 31 bytes and see the client
// refuse them. Without a salt there is no vorPrf member at all.
Json request(const std::vector<std::string>& ids, std::optional<Bytes> salt = std::nullopt) {
  Json allow = Json::array();
  for (const auto& id : ids) allow.push_back({{"id", id}, {"type", "public-key"}});
  Json o = {{"rpId", "r.test"}, {"challenge", "c2lnbg"}, {"allowCredentials", allow}};
  if (salt) o["vorPrf"] = {{"salt", vor::encode_base64url(*salt)}};
  return o;
}

// The prefix keeps an error without a key code from matching an expected code by chance.
std::string key_code(const Error& e) { return e.key_error() ? e.key_error()->code : "(plain) " + e.to_string(); }

TEST(Ctap2Client, PinCeremoniesUnderBothProtocols) {
  for (std::uint64_t protocol : {2u, 1u}) {
    // Offering a single protocol leaves the client no choice, so both are exercised whatever it
    // would prefer.
    Rig rig({.protocols = {protocol}});
    rig.model.set_pin("1234");
    // One PIN for the registration and one for either sign-in, because a token is not kept between
    // ceremonies.
    rig.prompt->pins = {"1234", "1234", "1234"};
    const Json reg = rig.backend->make_credential(creation(true)).value();
    EXPECT_EQ(reg["vorPrfEnabled"], true);
    EXPECT_EQ(reg["response"]["transports"], Json::array({"usb"}));
    EXPECT_EQ(rig.prompt->asked[0], (webauthn::PinPrompt{.new_pin = false, .retries = 8, .wrong = false, .min_length = 4}));
    // Token with permissions, then makeCredential authenticated by it (no options map).
    EXPECT_EQ(rig.commands(), (std::vector<int>{0x04, 0x61, 0x62, 0x69, 0x01}));
    const cbor::Map& mc = rig.last_params(ctap2::command::kMakeCredential);
    // Parameter 7 is the options map. It is absent because the token already proves user
    // verification.
    EXPECT_FALSE(mc.find(7));
    EXPECT_EQ(mc.find(9)->uint64(), protocol);
    // Parameter 8 is the HMAC-SHA-256 made with the token. Protocol 2 sends its full 32 bytes,
    // protocol 1 the first 16.
    EXPECT_EQ(mc.find(8)->bytes()->size(), protocol == 2 ? 32u : 16u);
    EXPECT_EQ(rig.prompt->log.back(), "security key: credential created (packed attestation, hmac-secret)");
    EXPECT_EQ(rig.prompt->statuses.back(), KeyStatus::done);
    // The source is finished once per ceremony: 1 here, and 3 after the two sign-ins.
    EXPECT_EQ(rig.source->finishes, 1);

    const Bytes salt(32, 0x42);
    // Two sign-ins with the same salt must give the same PRF output, or a secret derived from it
    // could not be derived again.
    const Json a = rig.backend->get_assertion(request({reg["id"]}, salt)).value();
    const Json b = rig.backend->get_assertion(request({reg["id"]}, salt)).value();
    ASSERT_TRUE(a.contains("vorPrf"));
    // 32 bytes are 256 bits, which take 43 base64url characters without padding.
    EXPECT_EQ(a["vorPrf"].get<std::string>().size(), 43u);
    EXPECT_EQ(a["vorPrf"], b["vorPrf"]);
    EXPECT_EQ(a["response"]["userHandle"], "dXNlcg");
    EXPECT_EQ(rig.prompt->log.back(), "security key: signed in");
    const cbor::Map& ga = rig.last_params(ctap2::command::kGetAssertion);
    // As in registration, the token stands in for a "uv" option, so a touch is the one thing asked
    // for here.
    EXPECT_EQ(*ga.find(5)->map(), (cbor::Map{{"up", true}}));
    const cbor::Map& hmac = *ga.find(4)->map()->find("hmac-secret")->map();
    // The extension names the PIN protocol in member 4 when it is not protocol 1, which is what a
    // key assumes if the member is missing.
    EXPECT_EQ(hmac.find(4) != nullptr, protocol == 2);
    EXPECT_EQ(rig.source->finishes, 3);
  }
}

TEST(Ctap2Client, DescribesTheKeyInTheLog) {
  // No PIN is scripted, so the registration can succeed only if the built-in verification is used,
  // even though the key also reports a PIN.
  Rig rig({.uv = true, .pin_uv_auth_token = false});
  ASSERT_TRUE(rig.backend->make_credential(creation()));
  EXPECT_EQ(rig.prompt->log[0],
            "security key: versions [\"FIDO_2_0\", \"FIDO_2_1\"], AAGUID 5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a, "
            "options [rk=true up=true uv=true clientPin=true], PIN/UV protocols [2, 1], minimum PIN 4, firmware 0x10203");
}

// A key whose clientPin option is false can take a PIN but has none yet. Registration sets one on
// the way, while sign-in must not, since a key without a PIN cannot be the one registered earlier.
TEST(Ctap2Client, KeyWithoutPinGetsOneDuringRegistrationOnly) {
  Rig rig({.client_pin = false, .min_pin_length = 6});
  rig.prompt->pins = {"135791"};
  ASSERT_TRUE(rig.backend->make_credential(creation()));
  ASSERT_EQ(rig.prompt->asked.size(), 1u);  // the new PIN serves the token without a second prompt
  // There is no retry count to show for a PIN that does not exist yet, and min_length comes from
  // the key rather than from a fixed 4.
  EXPECT_EQ(rig.prompt->asked[0], (webauthn::PinPrompt{.new_pin = true, .retries = std::nullopt, .wrong = false, .min_length = 6}));
  // In order: getInfo, key agreement, set PIN, key agreement again, token by PIN, makeCredential.
  // The retry count (0x61) is not read, because nothing has been guessed yet.
  EXPECT_EQ(rig.commands(), (std::vector<int>{0x04, 0x62, 0x63, 0x62, 0x69, 0x01}));
  EXPECT_NE(std::find(rig.prompt->log.begin(), rig.prompt->log.end(), "security key: PIN set"), rig.prompt->log.end());

  struct Case { std::string pin; const char* detail; };
  // The two lengths lie just outside the limits: 5 is one below this key's minimum of 6, and 64 is
  // one above 63.
  for (const Case& c : {Case{"12345", "the PIN must have 6 to 63 characters"}, Case{std::string(64, '1'), "the PIN must have 6 to 63 characters"}}) {
    Rig other({.client_pin = false, .min_pin_length = 6});
    other.prompt->pins = {c.pin};
    auto r = other.backend->make_credential(creation());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), std::string("key_pin_policy: ") + c.detail);
  }
  Rig policy({.client_pin = false});
  // 1111 meets the default minimum of 4, so it passes the client's length check and it is the key
  // that turns it down.
  policy.model.refused_pins = {"1111"};
  policy.prompt->pins = {"1111"};
  EXPECT_EQ(policy.backend->make_credential(creation()).error().to_string(),
            "key_pin_policy: the key refused this PIN (too short or too simple)");
  // A prompt with no scripted PIN gives no answer, which counts as the user backing out.
  Rig cancelled({.client_pin = false});
  EXPECT_EQ(cancelled.backend->make_credential(creation()).error().to_string(), "key_cancelled: PIN not chosen");

  Rig sign_in({.client_pin = false});
  sign_in.model.scripted[ctap2::command::kGetAssertion] = {Bytes{0x01}};  // the probe does not tell
  EXPECT_EQ(sign_in.backend->get_assertion(request({"AQID"})).error().to_string(),
            "key_not_registered: this key has no PIN, so it is not the key registered for this account");
  EXPECT_TRUE(sign_in.prompt->asked.empty());
}

TEST(Ctap2Client, PinEntryRetriesUntilBlocked) {
  Rig rig;
  rig.model.set_pin("2468");
  // One answer too short to send, one wrong and one right.
  rig.prompt->pins = {"123", "0000", "2468"};
  ASSERT_TRUE(rig.backend->make_credential(creation()));
  ASSERT_EQ(rig.prompt->asked.size(), 3u);
  // A 3-character PIN is not sent; a wrong one costs a retry that is read again.
  EXPECT_EQ(rig.prompt->asked[0].retries, 8u);
  EXPECT_FALSE(rig.prompt->asked[0].wrong);
  // Still 8, because the short PIN never reached the key. The wrong flag is set all the same, so
  // the user learns that the entry was not accepted.
  EXPECT_EQ(rig.prompt->asked[1].retries, 8u);
  EXPECT_TRUE(rig.prompt->asked[1].wrong);
  // The key has now checked 0000, which leaves 8 - 1 = 7.
  EXPECT_EQ(rig.prompt->asked[2].retries, 7u);
  EXPECT_TRUE(rig.prompt->asked[2].wrong);

  Rig blocked;
  blocked.model.set_pin("2468");
  // Eight wrong PINs are queued, but the ceremony must end after the third, with the rest unused.
  for (int k = 0; k < 8; ++k) blocked.prompt->pins.push_back(k % 2 ? "1111" : "2222");
  auto r = blocked.backend->make_credential(creation());
  ASSERT_FALSE(r);
  // Three wrong PINs in a row block PIN use until the key is replugged.
  EXPECT_EQ(r.error().to_string(), "key_pin_auth_blocked: PIN: CTAP2 error 0x34");
  // 8 - 3 = 5: the block came from three misses in a row while attempts were still left.
  EXPECT_EQ(blocked.model.pin_retries(), 5u);

  Rig none_left;
  none_left.model.set_pin("2468");
  // Status 0 followed by the map {3: 0}, the answer to the retry query with a count of zero. The
  // client has to stop here, before it prompts for a PIN that could not be tried.
  none_left.model.scripted[ctap2::command::kClientPin] = {Bytes{0x00, 0xA1, 0x03, 0x00}};
  r = none_left.backend->make_credential(creation());
  EXPECT_EQ(r.error().to_string(), "key_pin_blocked: no PIN attempt left");
  EXPECT_TRUE(none_left.prompt->asked.empty());

  Rig gave_up;
  gave_up.model.set_pin("2468");
  r = gave_up.backend->make_credential(creation());
  EXPECT_EQ(r.error().to_string(), "key_cancelled: PIN not entered");
  EXPECT_EQ(gave_up.prompt->log.back(), "security key: failed: key_cancelled: PIN not entered");
}

TEST(Ctap2Client, FingerprintFallsBackToThePin) {
  // outcomes are the key's answers to successive fingerprint requests. uv_attempts is how often
  // the client may ask before it turns to the PIN.
  struct Case { const char* name; std::deque<std::uint8_t> outcomes; bool blocked; int uv_attempts; };
  // A failed touch is worth repeating, so it takes three to give up. A blocked or missing
  // fingerprint cannot get better by asking again, so one answer is enough.
  const Case cases[] = {
      {"three failed touches", {st::kUvInvalid, st::kUvInvalid, st::kUvInvalid}, true, 3},
      {"fingerprint blocked", {st::kUvBlocked}, true, 1},
      {"no fingerprint enrolled", {st::kPinNotSet}, false, 1},
  };
  for (const auto& c : cases) {
    Rig rig({.uv = true});
    rig.model.set_pin("9999");
    rig.model.uv_outcomes = c.outcomes;
    rig.prompt->pins = {"9999"};
    ASSERT_TRUE(rig.backend->make_credential(creation())) << c.name;
    ASSERT_EQ(rig.prompt->asked.size(), 1u) << c.name;
    // The prompt is told why a PIN is wanted: three failed touches count as blocked, but a key
    // with no fingerprint enrolled does not.
    EXPECT_EQ(rig.prompt->asked[0].fingerprint_blocked, c.blocked) << c.name;
    const auto commands = rig.commands();
    // 0x66 is the request for a token by built-in verification.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 0x66), c.uv_attempts) << c.name;
    EXPECT_NE(std::find(rig.prompt->log.begin(), rig.prompt->log.end(), "security key: fingerprint not used, PIN instead"),
              rig.prompt->log.end()) << c.name;
  }
  Rig retry({.uv = true});
  // One failure and then success. No PIN is scripted, so falling back to it would make the
  // registration fail.
  retry.model.uv_outcomes = {st::kUvInvalid};
  ASSERT_TRUE(retry.backend->make_credential(creation()));
  const auto& s = retry.prompt->statuses;
  EXPECT_NE(std::find(s.begin(), s.end(), KeyStatus::fingerprint_retry), s.end());
  EXPECT_TRUE(retry.prompt->asked.empty());

  Rig other({.uv = true});
  // A refusal by the user is final. Neither a second touch nor the PIN is tried, which is why the
  // error names the fingerprint step.
  other.model.uv_outcomes = {st::kOperationDenied};
  EXPECT_EQ(other.backend->make_credential(creation()).error().to_string(), "key_not_touched: fingerprint: CTAP2 error 0x27");
}

// This key verifies the user itself but gives out no token, so the "uv" option in the command has
// to carry the request.
TEST(Ctap2Client, BuiltInVerificationWithoutTokenAsksInsideTheCommand) {
  Rig rig({.client_pin = std::nullopt, .uv = true, .pin_uv_auth_token = false});
  const Json reg = rig.backend->make_credential(creation()).value();
  EXPECT_EQ(*rig.last_params(ctap2::command::kMakeCredential).find(7)->map(), (cbor::Map{{"uv", true}}));
  ASSERT_TRUE(rig.backend->get_assertion(request({reg["id"]})));
  EXPECT_EQ(*rig.last_params(ctap2::command::kGetAssertion).find(5)->map(), (cbor::Map{{"uv", true}, {"up", true}}));
  // Registration is getInfo and makeCredential. Sign-in asks getInfo again, then sends
  // getAssertion twice: first the silent probe, then the real request.
  EXPECT_EQ(rig.commands(), (std::vector<int>{0x04, 0x01, 0x04, 0x02, 0x02}));
}

// A key refuses maps that are not canonical; the "up" option must go first.
TEST(Ctap2Client, ModelRefusesNonCanonicalRequests) {
  Ctap2Model model;
  // Command 0x02 with the map {5: {"uv": true, "up": true}}. Keys of equal length sort by their
  // bytes, and 'p' comes before 'v', so this order is not canonical.
  const Bytes uv_first = {0x02, 0xA1, 0x05, 0xA2, 0x62, 'u', 'v', 0xF5, 0x62, 'u', 'p', 0xF5};
  EXPECT_EQ(model.process(uv_first), Bytes{st::kInvalidCbor});
  const Bytes up_first = {0x02, 0xA1, 0x05, 0xA2, 0x62, 'u', 'p', 0xF5, 0x62, 'u', 'v', 0xF5};
  // The request lacks its other parameters and may fail for that. What counts is that the encoding
  // is accepted.
  EXPECT_NE(model.process(up_first), Bytes{st::kInvalidCbor});
  // 0x18 0x01 spells the number 1 in two bytes where 0x01 would do, and canonical CBOR wants the
  // shortest form.
  EXPECT_EQ(model.process(Bytes{0x04, 0x18, 0x01}), Bytes{st::kInvalidCbor});
}

TEST(Ctap2Client, StatusBytesBecomeKeyErrors) {
  // The last three have no code of their own and come out as key_error.
  const std::pair<std::uint8_t, const char*> table[] = {
      {0x26, "key_not_fido2"}, {0x27, "key_not_touched"}, {0x2F, "key_not_touched"}, {0x32, "key_pin_blocked"},
      {0x34, "key_pin_auth_blocked"}, {0x37, "key_pin_policy"}, {0x3C, "key_uv_blocked"}, {0x01, "key_error"},
      {0x31, "key_error"}, {0x7F, "key_error"}};
  for (const auto& [status, code] : table) {
    // With this configuration no clientPin command comes in between, so makeCredential directly
    // follows getInfo and its scripted status is the one reported.
    Rig rig({.client_pin = std::nullopt, .uv = true, .pin_uv_auth_token = false});
    rig.model.scripted[ctap2::command::kMakeCredential] = {Bytes{status}};
    auto r = rig.backend->make_credential(creation());
    ASSERT_FALSE(r);
    EXPECT_EQ(key_code(r.error()), code) << int(status);
    // The detail keeps the raw status byte, so statuses that share a code can still be told apart.
    EXPECT_EQ(r.error().key_error()->detail, "makeCredential: CTAP2 error 0x" + ctap2::hex_byte(status));
  }
  struct Case { std::uint8_t command; Bytes answer; std::string error; };
  // These carry a message of their own instead of the step and status. The same 0x01 that is a
  // plain key_error for makeCredential means "not a FIDO2 key" when getInfo returns it.
  const Case special[] = {
      {ctap2::command::kMakeCredential, {0x19}, "key_already_registered: this security key is already registered for this account"},
      {ctap2::command::kMakeCredential, {0x2D}, "key_cancelled: cancelled"},
      {ctap2::command::kGetInfo, {0x01}, "key_not_fido2: getInfo refused (0x01)"},
  };
  for (const auto& c : special) {
    Rig rig({.client_pin = std::nullopt, .uv = true, .pin_uv_auth_token = false});
    rig.model.scripted[c.command] = {c.answer};
    EXPECT_EQ(rig.backend->make_credential(creation()).error().to_string(), c.error);
  }
}

TEST(Ctap2Client, MalformedRegistrationAnswers) {
  // Builds authenticator data with one attested credential: the 37-byte head, 16 bytes of AAGUID,
  // a big-endian id length and the id. The announced and the real length are separate arguments so
  // that they can disagree.
  const auto auth_data = [](std::uint8_t flags, std::size_t id_length, std::size_t id_bytes) {
    Bytes d = webauthn::authenticator_data("r.test", flags, 1);
    d.insert(d.end(), 16, 0);
    d.push_back(static_cast<std::uint8_t>(id_length >> 8));
    d.push_back(static_cast<std::uint8_t>(id_length));
    d.insert(d.end(), id_bytes, 7);
    return d;
  };
  // An answer starts with the status byte, and 0 means success, so the client goes on to read the
  // map.
  const auto answer = [](cbor::Map m) {
    Bytes out{0};
    cbor::encode_into(cbor::Value(m), out);
    return out;
  };
  struct Case { const char* name; Bytes answer; std::string error; };
  // The authenticator data cases sit next to a limit. The head, AAGUID and length take 37 + 16 + 2
  // = 55 bytes, so 54 is one short, and the truncated id has 31 of its 32 bytes. In the flags,
  // 0x01 is user present, 0x04 user verified and 0x40 attested data: 0x05 lacks the last and 0x41
  // the second. In the truncated CBOR, 0x19 announces a two-byte number and one byte follows.
  const Case cases[] = {
      {"empty", {}, "empty answer from the security key"},
      {"status alone", {0x00}, "makeCredential: no fmt"},
      {"not CBOR", {0x00, 0xFF}, "CBOR answer: indefinite-length CBOR is not allowed"},
      {"truncated CBOR", {0x00, 0xA1, 0x01, 0x19, 0x01}, "CBOR answer: unexpected end of CBOR data"},
      {"trailing bytes", {0x00, 0xA0, 0x00}, "CBOR answer: trailing bytes after the CBOR value"},
      {"fmt not text", answer({{1, 5}}), "makeCredential: no fmt"},
      {"no authData", answer({{1, "none"}}), "makeCredential: no authData"},
      {"authData too short", answer({{1, "none"}, {2, Bytes(54, 0)}}), "makeCredential: no attested credential data"},
      {"without attested flag", answer({{1, "none"}, {2, auth_data(0x05, 4, 4)}}), "makeCredential: no attested credential data"},
      {"truncated id", answer({{1, "none"}, {2, auth_data(0x45, 32, 31)}}), "makeCredential: truncated credential id"},
      {"user not verified", answer({{1, "none"}, {2, auth_data(0x41, 4, 4)}}), "key_no_uv: the key did not verify the user"},
  };
  for (const auto& c : cases) {
    Rig rig({.client_pin = std::nullopt, .uv = true, .pin_uv_auth_token = false});
    rig.model.scripted[ctap2::command::kMakeCredential] = {c.answer};
    auto r = rig.backend->make_credential(creation());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    // A failed ceremony must close the prompt and finish the source just as a good one does.
    EXPECT_EQ(rig.prompt->statuses.back(), KeyStatus::done) << c.name;
    EXPECT_EQ(rig.source->finishes, 1) << c.name;
  }
}

// The options are checked before the source is polled, so a caller's mistake never makes the user
// plug in or touch a key.
TEST(Ctap2Client, MalformedOptionsFailBeforeAnyKeyIsAsked) {
  struct Case { const char* name; Json options; std::string error; };
  Json no_user = creation();
  no_user.erase("user");
  Json bad_user = creation();
  // '+' (43) belongs to ordinary base64 but not to the base64url alphabet.
  bad_user["user"]["id"] = "a+b";
  Json bad_exclude = creation();
  bad_exclude["excludeCredentials"] = Json::parse(R"([{"id":"!!!!"}])");
  // Several entries lack more than one member, which fixes the order of the checks: RP ID, then
  // challenge, then user. The array shows that options of the wrong type give an error rather than
  // an exception.
  const Case cases[] = {
      {"no rp id", Json{{"rp", Json::object()}, {"challenge", "x"}}, "no RP ID"},
      {"no challenge", Json{{"rp", {{"id", "r"}}}}, "no challenge"},
      {"no user id", no_user, "no user id"},
      {"user id not base64url", bad_user, "invalid base64url: Invalid symbol 43, offset 1."},
      {"exclude id not base64url", bad_exclude, "invalid base64url: Invalid symbol 33, offset 0."},
      {"not an object", Json::array(), "no RP ID"},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto r = rig.backend->make_credential(c.options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    EXPECT_EQ(rig.source->polls, 0) << c.name;
    // finish() is called even though no poll came before it.
    EXPECT_EQ(rig.source->finishes, 1) << c.name;
    EXPECT_EQ(rig.prompt->log.back(), "security key: failed: " + c.error) << c.name;
  }
}

TEST(Ctap2Client, AssertionEdgeCases) {
  Rig rig({.client_pin = std::nullopt, .uv = true, .pin_uv_auth_token = false});
  const std::string id = rig.backend->make_credential(creation(true)).value()["id"];

  // An empty list is refused with its own message, distinct from a key that does not know the ids.
  EXPECT_EQ(rig.backend->get_assertion(request({})).error().to_string(),
            "key_not_registered: no security key is registered for this account");
  // Drops the commands of the ceremonies above, so that the list below covers one sign-in.
  rig.model.received.clear();
  EXPECT_EQ(rig.backend->get_assertion(request({"AAAA"})).error().to_string(),
            "key_not_registered: this security key is not registered for this account");
  EXPECT_EQ(rig.commands(), (std::vector<int>{0x04, 0x02}));  // the silent probe only
  // The probe sets "up" to false, so the user is not made to touch a key that turns out to be the
  // wrong one.
  EXPECT_FALSE(rig.model.received.back().second.map()->find(5)->map()->find("up")->boolean().value());

  // A key may leave out the credential id when it was sent a single one. The client then fills in
  // that id, but with two on offer it cannot tell which was used and has to fail.
  rig.model.omit_assertion_credential = true;
  EXPECT_EQ(rig.backend->get_assertion(request({id})).value()["id"], id);
  EXPECT_EQ(rig.backend->get_assertion(request({"AAAA", id})).error().to_string(), "getAssertion: no credential id");
  rig.model.omit_assertion_credential = false;

  EXPECT_EQ(rig.backend->get_assertion(request({id}, Bytes(31, 1))).error().to_string(), "hmac-secret salt of 31 bytes");
  EXPECT_EQ(rig.backend->get_assertion(request({id}, Bytes(32, 1))).value()["vorPrf"].get<std::string>().size(), 43u);

  // A key without the hmac-secret extension still registers and signs in. The caller learns of it
  // from vorPrfEnabled and from the missing vorPrf, not from an error.
  Rig plain({.extensions = {}, .client_pin = std::nullopt, .uv = true, .pin_uv_auth_token = false});
  const Json reg = plain.backend->make_credential(creation(true)).value();
  EXPECT_EQ(reg["vorPrfEnabled"], false);
  EXPECT_EQ(plain.prompt->log.back(), "security key: credential created (packed attestation)");
  EXPECT_FALSE(plain.backend->get_assertion(request({reg["id"]}, Bytes(32, 1))).value().contains("vorPrf"));

  const auto answer = [](cbor::Map m) {
    Bytes out{0};
    cbor::encode_into(cbor::Value(m), out);
    return out;
  };
  struct Case { const char* name; Bytes answer; std::string error; };
  // The byte that fills the authenticator data doubles as its flags: 4 has the user-verified bit,
  // 1 does not. So 36 bytes of 4 fail for being one short of the 37-byte head, while 37 bytes of 1
  // fail for the flag.
  const Case cases[] = {
      {"no authData", answer({{1, cbor::Map{{"id", Bytes{1}}}}}), "getAssertion: no authData"},
      {"no signature", answer({{1, cbor::Map{{"id", Bytes{1}}}}, {2, Bytes(37, 4)}}), "getAssertion: no signature"},
      {"36 bytes", answer({{1, cbor::Map{{"id", Bytes{1}}}}, {2, Bytes(36, 4)}, {3, Bytes{1}}}), "key_no_uv: the key did not verify the user"},
      {"no UV flag", answer({{1, cbor::Map{{"id", Bytes{1}}}}, {2, Bytes(37, 1)}, {3, Bytes{1}}}), "key_no_uv: the key did not verify the user"},
      {"not registered", {0x2E}, "key_not_registered: this security key is not registered for this account"},
      {"denied", {0x27}, "key_not_touched: getAssertion: CTAP2 error 0x27"},
  };
  for (const auto& c : cases) {
    // The first answer goes to the silent probe and the second to the real request. A probe that
    // fails with 0x01 does not stop the sign-in, unlike the unknown id above, which ended there.
    rig.model.scripted[ctap2::command::kGetAssertion] = {Bytes{0x01}, c.answer};  // the probe's outcome is dropped
    auto r = rig.backend->get_assertion(request({id}));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

// The key's answer says whether hmac-secret is on, not the request.
TEST(Ctap2Client, PrfEnabledComesFromTheKeysAnswer) {
  // The key offers the extension but does not confirm it for the new credential.
  Rig rig({.client_pin = std::nullopt, .uv = true, .pin_uv_auth_token = false, .honour_hmac_secret = false});
  const Json reg = rig.backend->make_credential(creation(true)).value();
  EXPECT_TRUE(rig.last_params(ctap2::command::kMakeCredential).find(6));  // it was asked for
  EXPECT_EQ(reg["vorPrfEnabled"], false);
  EXPECT_EQ(rig.prompt->log.back(), "security key: credential created (packed attestation)");
}

TEST(Ctap2Client, KeyKindsAndPresence) {
  Rig u2f({.versions = {"U2F_V2"}});
  EXPECT_EQ(u2f.backend->make_credential(creation()).error().to_string(), "key_not_fido2: this key only speaks [\"U2F_V2\"]");
  // A key that reports just the preview version still counts as FIDO2.
  Rig pre({.versions = {"FIDO_2_1_PRE"}, .client_pin = std::nullopt, .uv = true, .pin_uv_auth_token = false});
  EXPECT_TRUE(pre.backend->make_credential(creation()));
  // nullopt means that the key does not know the clientPin option, so no PIN can be set either.
  // That differs from false, where registration would set one.
  Rig no_verification({.client_pin = std::nullopt});
  EXPECT_EQ(no_verification.backend->make_credential(creation()).error().to_string(),
            "key_no_uv: this key cannot verify a PIN or a fingerprint");
  Rig no_protocol({.protocols = {3}});
  EXPECT_EQ(no_protocol.backend->make_credential(creation()).error().to_string(), "key_no_uv: no common PIN/UV protocol");

  Rig late({.client_pin = std::nullopt, .uv = true, .pin_uv_auth_token = false}, 2);
  ASSERT_TRUE(late.backend->make_credential(creation()));
  // Two empty polls and the one that found the key. The insert status is shown once and not per
  // poll.
  EXPECT_EQ(late.source->polls, 3);
  EXPECT_EQ(late.prompt->statuses.front(), KeyStatus::insert);
  EXPECT_EQ(std::count(late.prompt->statuses.begin(), late.prompt->statuses.end(), KeyStatus::insert), 1);

  Rig absent({}, -1);
  // The source never yields a key, so cancelling at the insert prompt is what ends this wait.
  absent.prompt->cancel_on = KeyStatus::insert;
  auto r = absent.backend->get_assertion(request({"AQID"}));
  EXPECT_EQ(r.error().to_string(), "key_cancelled: cancelled while waiting for the security key");
  EXPECT_EQ(absent.prompt->statuses, (std::vector<KeyStatus>{KeyStatus::insert, KeyStatus::done}));
  EXPECT_EQ(absent.source->finishes, 1);
  // Here a missing key is an error and not a reason to wait for ever or to prompt.
  EXPECT_EQ(absent.backend->wait_for_key().error().to_string(), "key_not_found: no security key is plugged in");

  Rig present;
  EXPECT_EQ(present.backend->wait_for_key().value().versions.size(), 2u);
  // wait_for_key() reads the key's info without showing the user any status.
  EXPECT_TRUE(present.prompt->statuses.empty());
}

TEST(Ctap2Client, CancelWhileTheKeyWaitsForATouch) {
  Rig rig({.client_pin = std::nullopt, .uv = true, .pin_uv_auth_token = false});
  // The cancel comes while the command is already with the key, and it is reported in the same way
  // as a cancel that the key itself answers with 0x2D.
  rig.prompt->cancel_on = KeyStatus::touch;
  auto r = rig.backend->make_credential(creation());
  EXPECT_EQ(r.error().to_string(), "key_cancelled: cancelled");
}

TEST(Ctap2Client, HostBackendHasNoPlatformAuthenticator) {
  // The source has no key to give, so getting an answer shows that the platform request was turned
  // down without looking for one.
  auto backend = ctap2::security_key_backend(std::make_shared<ScriptedPrompt>(),
                                             std::make_unique<ModelSource>([] { return nullptr; }, -1));
  Json options = creation();
  options["authenticatorSelection"] = {{"authenticatorAttachment", "platform"}};
  EXPECT_EQ(backend->make_credential(options).error().to_string(), "hello_unavailable");
}

TEST(Ctap2Client, CeremonyTimeFollowsTheOptions) {
  // The timeout is in milliseconds and is held between 30 and 300 seconds: 5000 is raised to 30
  // and 1000000 (1000 s) lowered to 300. A missing timeout or one that is not a number gives 120.
  const std::pair<const char*, int> cases[] = {
      {R"({"timeout":5000})", 30}, {R"({"timeout":1000000})", 300}, {"{}", 120}, {R"({"timeout":"60000"})", 120}};
  for (const auto& [options, seconds] : cases) {
    // The deadline is a point in time, so a little of it has passed by now, which the one-second
    // tolerance covers.
    const auto left = ctap2::ceremony_deadline(Json::parse(options)) - ctap2::Clock::now();
    EXPECT_NEAR(std::chrono::duration<double>(left).count(), seconds, 1.0) << options;
  }
}

}  // namespace
}  // namespace vor::testing
