/*
 * Runs the fingerprint backend against a key store double and an inner backend that records its
 * calls. The double makes real P-256 keys, so signatures are verified and not just compared, while
 * its failures are set through fields. The tests follow a registration into a sign-in with the
 * same key, check which ceremonies reach the inner backend, and check that failed registrations
 * leave no key behind.
 */
#include "identity/authenticator/fingerprint_backend.h"

#include <gtest/gtest.h>

#include <map>

#include "crypto/crypto.h"

namespace vor::authenticator {
namespace {

using webauthn::Json;

// A key store double with real P-256 keys; the fingerprint answer is scripted.
class KeyStoreDouble : public FingerprintKeyStore {
 public:
  std::map<std::string, crypto::KeyPair> keys;
  // While this is set, each sign call fails with it, both when a registration is confirmed and at
  // sign-in.
  std::optional<Error> sign_error;
  bool malformed = false;
  int creates = 0;

  Result<void> ensure_ready() override { return {}; }
  Result<CreatedKey> create_key(const std::string& alias, ByteView challenge) override {
    ++creates;
    EXPECT_EQ(challenge.size(), 32u);
    auto pair = crypto::p256_generate();
    // The public key is 04|x|y in 65 bytes: byte 0 is the marker, bytes 1 to 32 are x and bytes 33
    // to 64 are y.
    CreatedKey created{Bytes(pair.public_key.begin() + 1, pair.public_key.begin() + 33),
                       Bytes(pair.public_key.begin() + 33, pair.public_key.end()), {"leaf", "root"}};
    // A coordinate of 31 bytes makes the backend refuse the key. The pair is still stored below,
    // so the test can see whether the backend deletes it.
    if (malformed) created.x.pop_back();
    keys.emplace(alias, std::move(pair));
    return created;
  }
  bool has_key(const std::string& alias) override { return keys.contains(alias); }
  void delete_key(const std::string& alias) override { keys.erase(alias); }
  Result<Bytes> sign(const std::string& alias, ByteView message, bool) override {
    if (sign_error) return fail(*sign_error);
    return crypto::p256_sign(keys.at(alias).private_key.view(), message);
  }
};

// Records what reaches the inner backend.
class InnerBackend : public webauthn::SecurityKeyBackend {
 public:
  std::vector<Json> calls;
  Result<Json> make_credential(const Json& o) override { calls.push_back(o); return Json{{"inner", "make"}}; }
  Result<Json> get_assertion(const Json& o) override { calls.push_back(o); return Json{{"inner", "get"}}; }
};

Json platform_creation() {
  return {{"rp", {{"id", "r.test"}}}, {"challenge", "Y2g"}, {"authenticatorSelection", {{"authenticatorAttachment", "platform"}}}};
}

struct Fixture {
  std::shared_ptr<KeyStoreDouble> store = std::make_shared<KeyStoreDouble>();
  // The backend owns the inner backend; this pointer only looks into it and is valid as long as
  // the backend lives.
  InnerBackend* inner = nullptr;
  std::unique_ptr<FingerprintBackend> backend;
  Fixture() {
    auto i = std::make_unique<InnerBackend>();
    inner = i.get();
    backend = std::make_unique<FingerprintBackend>(store, std::move(i));
  }
};

TEST(FingerprintBackend, RegistersAndSignsInWithStoreKeys) {
  Fixture f;
  const Json reg = f.backend->make_credential(platform_creation()).value();
  EXPECT_EQ(reg["authenticatorAttachment"], "platform");
  EXPECT_EQ(reg["vorAndroidAttestation"], Json::array({"leaf", "root"}));
  EXPECT_EQ(reg["response"]["transports"], Json::array({"internal"}));
  const Bytes id = webauthn::decode_base64url(reg["id"].get<std::string>()).value();
  ASSERT_EQ(id.size(), 32u);
  ASSERT_TRUE(f.store->has_key(platform_key_alias(id)));
  EXPECT_TRUE(platform_key_alias(id).starts_with("vorlith-fp-"));
  // Two bytes give four hex digits, in lower case and with the leading zero of 01 kept.
  EXPECT_EQ(platform_key_alias(Bytes{0xAB, 0x01}), "vorlith-fp-ab01");

  auto object = cbor::decode(webauthn::decode_base64url(reg["response"]["attestationObject"].get<std::string>()).value(), {.canonical = true}).value();
  const Bytes auth_data = *object.map()->find("authData")->bytes();
  // RP ID hash, flags, counter, AAGUID, id length, id and COSE key add up to 164 bytes.
  EXPECT_EQ(auth_data.size(), 32u + 1 + 4 + 16 + 2 + 32 + 77);
  // 0x45 is user present (0x01), user verified (0x04) and attested data (0x40).
  EXPECT_EQ(auth_data[32], 0x45);
  EXPECT_EQ(Bytes(auth_data.begin() + 33, auth_data.begin() + 37), Bytes(4, 0));

  // The first id is not base64url and the second decodes to three zero bytes that have no key, so
  // the search has to pass both to reach the registered credential.
  Json request = {{"rpId", "r.test"}, {"challenge", "c2k"},
                  {"allowCredentials", Json::array({{{"id", "!!"}}, {{"id", "AAAA"}}, {{"id", reg["id"]}}})}};
  const Json assertion = f.backend->get_assertion(request).value();
  EXPECT_EQ(assertion["id"], reg["id"]);
  const Bytes data = webauthn::decode_base64url(assertion["response"]["authenticatorData"].get<std::string>()).value();
  ASSERT_EQ(data.size(), 37u);
  // The same flags without attested data: 0x01 | 0x04.
  EXPECT_EQ(data[32], 0x05);
  Bytes message = data;
  const Bytes hash = crypto::sha256(webauthn::decode_base64url(assertion["response"]["clientDataJSON"].get<std::string>()).value());
  message.insert(message.end(), hash.begin(), hash.end());
  // The double hashes the message while signing, as the key store interface requires, so
  // verification takes the unhashed message. The store holds just the one key registered above.
  EXPECT_TRUE(crypto::p256_verify(f.store->keys.begin()->second.public_key, message,
                                  webauthn::decode_base64url(assertion["response"]["signature"].get<std::string>()).value()));
  EXPECT_TRUE(f.inner->calls.empty());
}

TEST(FingerprintBackend, PassesOtherCeremoniesToTheInnerBackend) {
  Fixture f;
  Json cross = platform_creation();
  cross["authenticatorSelection"]["authenticatorAttachment"] = "cross-platform";
  const Json none = {{"rp", {{"id", "r"}}}, {"challenge", "x"}};
  EXPECT_EQ(f.backend->make_credential(cross).value()["inner"], "make");
  EXPECT_EQ(f.backend->make_credential(none).value()["inner"], "make");
  // Without an allow list there is no id to look up, so the inner backend is asked.
  EXPECT_EQ(f.backend->get_assertion(Json{{"rpId", "r"}, {"challenge", "x"}}).value()["inner"], "get");
  // AQID decodes to the bytes 01 02 03, a valid id for which the store has no key.
  EXPECT_EQ(f.backend->get_assertion(Json{{"rpId", "r"}, {"challenge", "x"}, {"allowCredentials", Json::array({{{"id", "AQID"}}})}})
                .value()["inner"],
            "get");
  ASSERT_EQ(f.inner->calls.size(), 4u);
  EXPECT_EQ(f.inner->calls[0], cross);
  EXPECT_EQ(f.store->creates, 0);
}

TEST(FingerprintBackend, FallbackAndFailures) {
  {
    // The scripted error is set after registration, since registering needs a signature as well.
    // The second error shows that an ordinary failure is reported and not passed on.
    Fixture f;  // fallback at sign-in: the inner backend runs the ceremony
    const Json reg = f.backend->make_credential(platform_creation()).value();
    f.store->sign_error = webauthn::key_error("fingerprint_fallback", "user chose PIN");
    const Json request = {{"rpId", "r.test"}, {"challenge", "x"}, {"allowCredentials", Json::array({{{"id", reg["id"]}}})}};
    EXPECT_EQ(f.backend->get_assertion(request).value()["inner"], "get");
    f.store->sign_error = Error("sensor broken");
    EXPECT_EQ(f.backend->get_assertion(request).error().to_string(), "sensor broken");
  }
  // The two numbers tell the stages apart. Refused options stop before create_key, so creates is
  // 0; later failures have creates at 1, and keys_left at 0 then proves that the key was deleted.
  struct Case { const char* name; std::function<void(Fixture&, Json&)> setup; std::string error; int keys_left; int creates; };
  const Case cases[] = {
      {"RS256 only", [](Fixture&, Json& o) { o["pubKeyCredParams"] = Json::parse(R"([{"alg":-257}])"); }, "key_error: the server does not accept ES256", 0, 0},
      {"empty params", [](Fixture&, Json& o) { o["pubKeyCredParams"] = Json::array(); }, "key_error: the server does not accept ES256", 0, 0},
      {"no rp id", [](Fixture&, Json& o) { o["rp"].erase("id"); }, "options without RP ID", 0, 0},
      {"no challenge", [](Fixture&, Json& o) { o.erase("challenge"); }, "options without challenge", 0, 0},
      {"malformed key", [](Fixture& f, Json&) { f.store->malformed = true; }, "keystore: unexpected key", 0, 1},
      {"fallback while registering", [](Fixture& f, Json&) { f.store->sign_error = webauthn::key_error("fingerprint_fallback", "x"); },
       "key_cancelled: fingerprint registration cancelled", 0, 1},
      {"sensor error while registering", [](Fixture& f, Json&) { f.store->sign_error = Error("sensor"); }, "sensor", 0, 1},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case keeps the counts and scripted failures of one case out of the next.
    Fixture f;
    Json options = platform_creation();
    c.setup(f, options);
    auto r = f.backend->make_credential(options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    EXPECT_EQ(static_cast<int>(f.store->keys.size()), c.keys_left) << c.name;
    EXPECT_EQ(f.store->creates, c.creates) << c.name;
  }
  Fixture f;  // no pubKeyCredParams at all means ES256
  EXPECT_TRUE(f.backend->make_credential(platform_creation()));
}

}  // namespace
}  // namespace vor::authenticator
