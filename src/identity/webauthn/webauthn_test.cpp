/*
 * Pins down the exact bytes, texts and errors of the WebAuthn helpers. Most tests run a table of
 * inputs through one function and print the input when a row fails. The JSON writers are compared
 * as whole strings, so a change in member order or spacing shows up. The authenticator data tests
 * build their input with the writing functions and a fresh P-256 key, then read it back through
 * the parser or cut it short at chosen offsets.
 */
#include "identity/webauthn/webauthn.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"

namespace vor::webauthn {
namespace {

// -8 must stay out of this list: a case below uses it as an algorithm that isn't supported.
constexpr std::int32_t kSupported[] = {-7, -35, -36, -257, -258, -259, -37, -38, -39};

TEST(ClientData, IsTheExactCompactTextInMemberOrder) {
  const Bytes text = client_data_json("webauthn.get", "abc", "r.test");
  EXPECT_EQ(to_text(text), R"({"challenge":"abc","crossOrigin":false,"origin":"https://r.test","type":"webauthn.get"})");
  EXPECT_EQ(text.size(), 87u);
  // Only the quotation mark, backslash and control characters are escaped.
  EXPECT_EQ(to_text(client_data_json("webauthn.create", "a\"\\/\x01\xc3\xa9", "r")),
            "{\"challenge\":\"a\\\"\\\\/\\u0001\xc3\xa9\",\"crossOrigin\":false,\"origin\":\"https://r\",\"type\":\"webauthn.create\"}");
}

TEST(Base64url, DecodesStrictlyAndDropsTrailingPadding) {
  // No `bytes` means that decoding must fail.
  struct Case { const char* text; std::optional<Bytes> bytes; };
  // "AQID==" carries padding that its length doesn't call for and still decodes, because the marks
  // are dropped before the strict decoder sees the text. In "AQ=D" the mark isn't trailing, so it
  // stays and is refused.
  const Case cases[] = {
      {"AQID", Bytes{1, 2, 3}},
      {"AQID==", Bytes{1, 2, 3}},
      {"", Bytes{}},
      {"_-8", Bytes{0xFF, 0xEF}},
      {"AQ+D", std::nullopt},  // "+" is not URL-safe
      {"AQJ", std::nullopt},   // non-zero unused bits
      {"A", std::nullopt},
      {"AQ=D", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_base64url(c.text);
    if (c.bytes) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().contexts().front(), "invalid base64url") << c.text;
    }
  }
  EXPECT_EQ(encode_base64url(Bytes{0xFF, 0xEF}), "_-8");
  // Lengths 0 to 39 cover each remainder modulo 3, and so the endings with no, two and three extra
  // characters.
  for (std::size_t n = 0; n < 40; ++n) {
    Bytes b(n, static_cast<std::uint8_t>(n * 37));
    EXPECT_EQ(decode_base64url(encode_base64url(b)).value(), b);
  }
}

TEST(Algorithms, KeepTheServersOrderOfUsableEntries) {
  struct Case { const char* params; std::vector<std::int32_t> expected; };
  // The first row's second entry has no type, yet counts as usable and merges with its equal
  // neighbour. A wrong type, or -8, leaves nothing usable and brings the default pair. -7.0 is a
  // float and "-7" a text, so just -35 remains. -2147483649 lies one below the 32-bit range, and
  // 4294967289 would be -7 if it were cut to 32 bits. The repeated -7 in the row after that
  // survives because -35 stands between.
  const Case cases[] = {
      {R"([{"type":"public-key","alg":-7},{"alg":-7},{"type":"public-key","alg":-257}])", {-7, -257}},
      {R"([{"type":"public-key","alg":-257},{"type":"public-key","alg":-7}])", {-257, -7}},
      {R"([{"type":"password","alg":-7}])", {-7, -257}},
      {R"([{"type":"public-key","alg":-8}])", {-7, -257}},
      {R"([{"type":"public-key","alg":-7.0},{"type":"public-key","alg":"-7"},{"type":"public-key","alg":-35}])", {-35}},
      {R"([{"type":"public-key","alg":-2147483649},{"type":"public-key","alg":4294967289}])", {-7, -257}},
      {R"([{"type":"public-key","alg":-7},{"type":"public-key","alg":-35},{"type":"public-key","alg":-7}])", {-7, -35, -7}},
      {"null", {-7, -257}},
  };
  for (const auto& c : cases) {
    Json options = {{"pubKeyCredParams", Json::parse(c.params)}};
    EXPECT_EQ(credential_algorithms(options, kSupported), c.expected) << c.params;
  }
  EXPECT_EQ(credential_algorithms(Json::object(), kSupported), (std::vector<std::int32_t>{-7, -257}));
}

// Unlike pick_credential_alg, a missing type is refused here, and letter case counts.
TEST(Algorithms, CoseAlgorithmNeedsTheExactType) {
  EXPECT_EQ(cose_algorithm(Json::parse(R"({"type":"public-key","alg":-7})")), -7);
  EXPECT_FALSE(cose_algorithm(Json::parse(R"({"alg":-7})")));
  EXPECT_FALSE(cose_algorithm(Json::parse(R"({"type":"public-key","alg":"-7"})")));
  EXPECT_FALSE(cose_algorithm(Json::parse(R"({"type":"Public-Key","alg":-7})")));
}

TEST(Options, RpIdAndCeremonyTime) {
  EXPECT_EQ(rp_id_of_options(Json::parse(R"({"rp":{"id":"a.test"}})"), "rp").value(), "a.test");
  EXPECT_EQ(rp_id_of_options(Json::parse(R"({"rpId":"b.test"})"), std::nullopt).value(), "b.test");
  // Four ways to the same error: no id, an rp that isn't an object, an id that isn't text, and
  // options that aren't an object.
  for (const char* bad : {R"({"rp":{"name":"x"}})", R"({"rp":"a.test"})", R"({"rp":{"id":5}})", "[]"}) {
    auto r = rp_id_of_options(Json::parse(bad), "rp");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "options without RP ID");
  }
  struct TargetCase {
    const char* options;
    Ceremony ceremony;
    const char* expected;  // "rp id|challenge" or the error
  };
  // The third and fourth rows give each ceremony the other one's options: the RP id is looked up
  // in one place per ceremony, with no fallback to the other. "[]" lacks both values and reports
  // the RP id, which is checked first.
  for (const TargetCase& c : {
           TargetCase{R"({"rp":{"id":"a.test"},"challenge":"c1"})", Ceremony::create, "a.test|c1"},
           TargetCase{R"({"rpId":"b.test","challenge":"c2"})", Ceremony::get, "b.test|c2"},
           TargetCase{R"({"rp":{"id":"a.test"},"challenge":"c1"})", Ceremony::get, "no RP ID"},
           TargetCase{R"({"rpId":"b.test","challenge":"c2"})", Ceremony::create, "no RP ID"},
           TargetCase{R"({"rpId":"b.test","challenge":7})", Ceremony::get, "no challenge"},
           TargetCase{"[]", Ceremony::create, "no RP ID"},
       }) {
    auto target = ceremony_target(Json::parse(c.options), c.ceremony);
    EXPECT_EQ(target ? target->rp_id + "|" + target->challenge : target.error().to_string(), c.expected) << c.options;
  }
  // 5000 and 1000000 land on the two limits and 60000 passes unchanged. The rest aren't unsigned
  // integers, or are missing, and take the default.
  const std::pair<const char*, std::uint64_t> times[] = {
      {R"({"timeout":5000})", 30000}, {R"({"timeout":1000000})", 300000}, {R"({"timeout":60000})", 60000},
      {R"({"timeout":-1})", 120000},  {R"({"timeout":"60000"})", 120000}, {R"({"timeout":60000.5})", 120000},
      {"{}", 120000}};
  for (const auto& [options, millis] : times) EXPECT_EQ(ceremony_millis(Json::parse(options)), millis) << options;
}

TEST(PrfResult, TakesTheMembersOutWhateverTheirForm) {
  Json good = {{"id", "x"}, {"vorPrf", "AQID"}, {"vorPrfEnabled", true}};
  auto r = prf_result(good);
  ASSERT_TRUE(r.prf);
  EXPECT_EQ(r.prf->bytes(), (Bytes{1, 2, 3}));
  EXPECT_TRUE(r.enabled);
  // The unrelated member has to survive the removal.
  EXPECT_EQ(good, Json({{"id", "x"}}));

  // Members of the wrong form give no result but are still taken out, which leaves the object
  // empty.
  Json bad = {{"vorPrf", "not base64!"}, {"vorPrfEnabled", "true"}};
  r = prf_result(bad);
  EXPECT_FALSE(r.prf);
  EXPECT_FALSE(r.enabled);
  EXPECT_TRUE(bad.empty());

  // An array has no members to take and must come back unchanged.
  Json array = Json::array({1});
  r = prf_result(array);
  EXPECT_FALSE(r.prf);
  EXPECT_EQ(array, Json::array({1}));
}

// Unknown members are ignored, but both names must hold text. The array fails although it has two
// texts, since the values are looked up by name.
TEST(KeyWrap, NeedsBothTexts) {
  EXPECT_EQ(read_key_wrap(Json::parse(R"({"credential_id":"c","wrapped":"w","x":1})")), (std::pair<std::string, std::string>{"c", "w"}));
  EXPECT_FALSE(read_key_wrap(Json::parse(R"({"credential_id":"c","wrapped":null})")));
  EXPECT_FALSE(read_key_wrap(Json::parse(R"({"credential_id":5,"wrapped":"w"})")));
  EXPECT_FALSE(read_key_wrap(Json::parse(R"(["c","w"])")));
}

// Compares the text itself: parsing it first would hide a change of order. Unknown retries must
// appear as null, not be left out.
TEST(PinPrompt, JsonKeepsTheDeclaredOrder) {
  EXPECT_EQ(pin_prompt_json({.new_pin = true, .retries = std::nullopt, .wrong = false, .min_length = 6, .fingerprint_blocked = false}),
            R"({"new":true,"retries":null,"wrong":false,"min_length":6,"fingerprint_blocked":false})");
  EXPECT_EQ(pin_prompt_json({.new_pin = false, .retries = 3, .wrong = true, .min_length = 4, .fingerprint_blocked = true}),
            R"({"new":false,"retries":3,"wrong":true,"min_length":4,"fingerprint_blocked":true})");
}

TEST(AuthenticatorData, RegistrationLayoutRoundTrips) {
  const auto pair = crypto::p256_generate();
  auto cose = cose_p256_key(pair.public_key, -7);
  ASSERT_TRUE(cose);
  // One byte for the map head, two for each of the three small pairs, and 35 for each coordinate
  // (key, two-byte string head, 32 bytes): 1 + 6 + 70 = 77.
  EXPECT_EQ(cbor::encode(cbor::Value(*cose)).size(), 77u);
  const Bytes id(32, 0xAB);
  const Bytes attested = attested_credential_data(Bytes(16, 0), id, *cose);
  // 0x45 is 0x40 | 0x04 | 0x01: attested data, user verified, user present. Without 0x80 the
  // parser must report no extensions.
  const Bytes data = authenticator_data("r.test", 0x45, 1, attested);
  EXPECT_EQ(data.size(), 37u + 16 + 2 + 32 + 77);
  // The counter follows the 32-byte hash and the flags byte, most significant byte first.
  EXPECT_EQ(Bytes(data.begin() + 33, data.begin() + 37), (Bytes{0, 0, 0, 1}));
  auto parsed = parse_authenticator_data(data);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->flags, 0x45);
  EXPECT_EQ(parsed->counter, 1u);
  EXPECT_EQ(*parsed->credential_id, id);
  EXPECT_EQ(*parsed->credential_key, *cose);
  EXPECT_FALSE(parsed->extensions);
}

TEST(AuthenticatorData, RefusesWhatItsFlagsDoNotDeliver) {
  const auto pair = crypto::p256_generate();
  const Bytes attested = attested_credential_data(Bytes(16, 0), Bytes(32, 1), *cose_p256_key(pair.public_key, -7));
  const Bytes ext = cbor::encode(cbor::Value(cbor::Map{{"hmac-secret", true}}));
  // 0xC5 adds the extensions flag 0x80 to 0x45, so both optional parts are announced and present.
  const Bytes full = authenticator_data("r", 0xC5, 9, attested, ext);
  // The whole data must parse first; otherwise the cut versions below could fail for another
  // reason.
  ASSERT_TRUE(parse_authenticator_data(full));
  struct Case { const char* name; Bytes data; const char* error; };
  // The cuts count from the 37-byte header: 18 more bytes take in the aaguid and the id length.
  // Adding 10 leaves 10 of the id's 32 bytes, and adding 32 + 20 keeps the id but leaves 20 of the
  // key's 77 bytes, which ends inside a coordinate. The 0x45 and 0x85 rows announce a part and
  // supply nothing.
  const Case cases[] = {
      {"36 bytes", Bytes(36, 0), "authenticator data too short"},
      {"attested flag, nothing after", authenticator_data("r", 0x45, 1), "attested credential data too short"},
      {"id past the end", Bytes(full.begin(), full.begin() + 37 + 18 + 10), "credential id runs past the authenticator data"},
      {"key cut", Bytes(full.begin(), full.begin() + 37 + 18 + 32 + 20), "credential public key: CBOR string runs past the end of the data"},
      {"extensions flag without a map", authenticator_data("r", 0x85, 1), "extensions: unexpected end of CBOR data"},
      {"trailing byte", [&] { Bytes b = full; b.push_back(0); return b; }(), "trailing bytes after the authenticator data"},
  };
  for (const auto& c : cases) {
    auto r = parse_authenticator_data(c.data);
    ASSERT_FALSE(r) << c.name;
    // Compares the full text, so the context in front, such as "credential public key", is fixed
    // too.
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

TEST(CredentialJson, WritesMembersInNameOrder) {
  const Json reg = registration_credential(Bytes{1}, to_bytes("{}"), Bytes{2}, {"usb"});
  EXPECT_EQ(reg.dump(), R"({"clientExtensionResults":{},"id":"AQ","rawId":"AQ","response":{"attestationObject":"Ag","clientDataJSON":"e30","transports":["usb"]},"type":"public-key"})");
  // The empty handle here must leave no member behind, while the one-byte handle below must
  // appear.
  const Json without = assertion_credential("AQ", to_bytes("{}"), Bytes{3}, Bytes{4}, Bytes{});
  EXPECT_FALSE(without["response"].contains("userHandle"));
  const Json with = assertion_credential("AQ", to_bytes("{}"), Bytes{3}, Bytes{4}, Bytes{5});
  EXPECT_EQ(with["response"].dump(), R"({"authenticatorData":"Aw","clientDataJSON":"e30","signature":"BA","userHandle":"BQ"})");
}

}  // namespace
}  // namespace vor::webauthn
