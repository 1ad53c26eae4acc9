/*
 * Exercises the software authenticator through its public calls, mostly with a real state file in
 * a temporary folder. Responses are decoded down to their bytes and signatures verified with the
 * public key taken from the registration. The later tests damage the file, exhaust the counter and
 * make saving fail, then compare the error and the state that remains. Each test gets its own
 * folder and master key file.
 */
#include "identity/authenticator/authenticator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/base.h"
#include "crypto/crypto.h"

namespace vor::authenticator {
namespace {

using webauthn::Json;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char name[] = "/tmp/soft-auth-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// An empty vorPrf object is enough to ask for a PRF secret at registration; the salt comes only
// with a sign-in.
Json creation(bool prf = false) {
  Json o = {{"rp", {{"id", "r.test"}, {"name", "R"}}}, {"challenge", "Y2hhbGxlbmdl"}, {"user", {{"id", "dXNlcg"}}}};
  if (prf) o["vorPrf"] = Json::object();
  return o;
}

Json request(const std::string& id, std::optional<std::string> salt = std::nullopt) {
  Json o = {{"rpId", "r.test"}, {"challenge", "c2lnbg"}, {"allowCredentials", Json::array({{{"id", id}, {"type", "public-key"}}})}};
  if (salt) o["vorPrf"] = {{"salt", *salt}};
  return o;
}

Bytes field(const Json& credential, const char* name) { return webauthn::decode_base64url(credential["response"][name].get<std::string>()).value(); }

Bytes auth_data_of_registration(const Json& credential) {
  auto object = cbor::decode(field(credential, "attestationObject"), {.canonical = true}).value();
  EXPECT_EQ(*object.map()->find("fmt")->text(), "none");
  return *object.map()->find("authData")->bytes();
}

// The counter is four big-endian bytes at offset 33, after the 32-byte RP ID hash and the flags
// byte.
std::uint32_t counter_of(ByteView auth_data) {
  return load_be32(&auth_data[33]);
}

class SoftAuthenticatorTest : public ::testing::Test {
 protected:
  // Declared first because the two members below build their paths from it; it is also destroyed
  // last, so the folder outlives them.
  TempDir dir;
  std::shared_ptr<platform::MasterKeyStore> keys = platform::key_file_store(dir.path / "master.key");
  std::filesystem::path state_path = dir.path / "soft.secret";
};

TEST_F(SoftAuthenticatorTest, RegistersAndSignsWithOneGrowingCounter) {
  auto soft = open_soft_authenticator(state_path, keys).value();
  const Json reg = soft->make_credential(creation()).value();
  // 32 random bytes are 43 characters in base64url without padding.
  EXPECT_EQ(reg["id"].get<std::string>().size(), 43u);
  EXPECT_EQ(reg["response"]["transports"], Json::array({"usb"}));
  EXPECT_FALSE(reg.contains("vorPrfEnabled"));
  const Bytes auth_data = auth_data_of_registration(reg);
  // 37 bytes of hash, flags and counter, then the AAGUID, the id length, the id and the COSE key:
  // 164 in all.
  EXPECT_EQ(auth_data.size(), 37u + 16 + 2 + 32 + 77);
  EXPECT_EQ(auth_data[32], 0x45);
  EXPECT_EQ(counter_of(auth_data), 1u);
  const auto parsed = webauthn::parse_authenticator_data(auth_data).value();
  // Rebuilds the uncompressed point from the COSE key, where label -2 is x and -3 is y. The
  // signatures below are thus checked against what a server would have received.
  const Bytes point = [&] {
    Bytes p{0x04};
    for (int k : {-2, -3}) {
      const Bytes& c = *parsed.credential_key->find(k)->bytes();
      p.insert(p.end(), c.begin(), c.end());
    }
    return p;
  }();

  const std::string id = reg["id"];
  // Registration used counter value 1, so the two sign-ins take 2 and 3.
  for (std::uint32_t expected : {2u, 3u}) {
    const Json assertion = soft->get_assertion(request(id)).value();
    EXPECT_EQ(assertion["id"], id);
    EXPECT_FALSE(assertion["response"].contains("userHandle"));
    const Bytes data = field(assertion, "authenticatorData");
    // An assertion carries no attested data, so it ends after the counter: 32 + 1 + 4 bytes.
    ASSERT_EQ(data.size(), 37u);
    EXPECT_EQ(data[32], 0x05);
    EXPECT_EQ(counter_of(data), expected);
    Bytes message = data;
    const Bytes hash = crypto::sha256(field(assertion, "clientDataJSON"));
    message.insert(message.end(), hash.begin(), hash.end());
    EXPECT_TRUE(crypto::p256_verify(point, message, field(assertion, "signature")));
  }

  // The state file is protected: no private key or id shows in it.
  std::ifstream in(state_path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The id is a key in the stored state, so finding its text here would mean that the state was
  // written in the clear.
  EXPECT_EQ(content.find(id), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(state_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second authenticator on the same file sees the last counter that was handed out, which shows
  // that each sign-in was saved and not just the registration.
  auto reopened = open_soft_authenticator(state_path, keys).value();
  EXPECT_EQ(reopened->state().counter, 3u);
  EXPECT_EQ(reopened->state().credentials.size(), 1u);
  // 138 bytes is the length of a P-256 PKCS#8 document that includes the public key; leaving the
  // public key out would make it shorter.
  EXPECT_EQ(CredentialKey::from_pkcs8(webauthn::decode_base64url(reopened->state().credentials.begin()->second).value())
                .value()
                .pkcs8()
                .size(),
            138u);
}

TEST_F(SoftAuthenticatorTest, PrfOutputIsStablePerSaltAndCredential) {
  auto soft = open_soft_authenticator(state_path, keys).value();
  const Json with = soft->make_credential(creation(true)).value();
  EXPECT_EQ(with["vorPrfEnabled"], true);
  // Registered on the same authenticator but without a secret, to show that PRF belongs to a
  // credential and not to the whole state.
  const Json without = soft->make_credential(creation(false)).value();
  const std::string salt = vor::encode_base64url(Bytes(32, 9));
  const Json a = soft->get_assertion(request(with["id"], salt)).value();
  const Json b = soft->get_assertion(request(with["id"], salt)).value();
  // This salt differs in length as well as content; 5 bytes are accepted just as 32 are.
  const Json other = soft->get_assertion(request(with["id"], vor::encode_base64url(Bytes(5, 1)))).value();
  ASSERT_TRUE(a.contains("vorPrf"));
  EXPECT_EQ(a["vorPrf"].get<std::string>().size(), 43u);
  EXPECT_EQ(a["vorPrf"], b["vorPrf"]);
  EXPECT_NE(a["vorPrf"], other["vorPrf"]);
  // Neither a credential without a secret nor a request without a salt is an error: the sign-in
  // succeeds and only vorPrf is absent.
  EXPECT_FALSE(soft->get_assertion(request(without["id"], salt)).value().contains("vorPrf"));
  EXPECT_FALSE(soft->get_assertion(request(with["id"])).value().contains("vorPrf"));
}

TEST_F(SoftAuthenticatorTest, RefusesBadOptionsAndUnknownCredentials) {
  auto soft = memory_soft_authenticator();
  const std::string id = soft->make_credential(creation()).value()["id"];
  std::string other_case = id;
  // Swaps the case of each letter, which gives an id of the same length and alphabet that names no
  // credential.
  for (auto& c : other_case) c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : static_cast<char>(std::toupper(c));
  struct Case { const char* name; Result<Json> result; const char* error; };
  // The calls run while this array is built, all on the one authenticator, so the counter check at
  // the end covers all of them.
  const Case cases[] = {
      {"no rp id", soft->make_credential(Json{{"rp", {{"name", "x"}}}, {"challenge", "x"}}), "no RP ID"},
      {"no challenge", soft->make_credential(Json{{"rp", {{"id", "r"}}}}), "no challenge"},
      {"no rpId", soft->get_assertion(Json{{"challenge", "x"}}), "no RP ID"},
      {"letter case differs", soft->get_assertion(request(other_case)), "this security key is not registered for this account"},
      {"no allow list", soft->get_assertion(Json{{"rpId", "r"}, {"challenge", "x"}}), "this security key is not registered for this account"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().to_string(), c.error) << c.name;
  }
  // Still the value from the registration above: refused requests use up no counter value.
  EXPECT_EQ(soft->state().counter, 1u);
}

// A state file that exists but can't be read must never be replaced by an
// empty state: the next save would destroy every credential and PRF secret.
TEST_F(SoftAuthenticatorTest, OnlyAMissingFileStartsEmpty) {
  {
    auto soft = open_soft_authenticator(state_path, keys).value();
    // Asks for a PRF secret too, so the saved file holds both kinds of data that would be lost.
    ASSERT_TRUE(soft->make_credential(creation(true)));
  }
  std::ifstream in(state_path, std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();

  const auto write = [&](const std::string& content) { std::ofstream(state_path, std::ios::binary | std::ios::trunc) << content; };
  std::string flipped = saved;
  // One changed bit in the middle must be enough for decryption to fail.
  flipped[flipped.size() / 2] ^= 0x01;
  struct Case { const char* name; std::function<void()> damage; std::shared_ptr<platform::MasterKeyStore> keys; const char* context; };
  // The error prefix tells the stages apart: content that can't be decrypted, content that is
  // readable but not a complete state, and a path that can't be read as a file. The path follows
  // the prefix in each message.
  const Case cases[] = {
      {"ciphertext altered", [&] { write(flipped); }, keys, "decrypting "},
      {"truncated", [&] { write(saved.substr(0, 10)); }, keys, "decrypting "},
      {"other master key", [&] { write(saved); }, platform::key_file_store(dir.path / "other.key"), "decrypting "},
      {"not a state", [&] { write(R"({"counter":1})"); }, keys, "reading "},
      {"a folder", [&] { std::filesystem::remove(state_path); std::filesystem::create_directory(state_path); }, keys, "cannot read "},
  };
  for (const auto& c : cases) {
    c.damage();
    auto opened = open_soft_authenticator(state_path, c.keys);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_TRUE(opened.error().to_string().starts_with(std::string(c.context) + state_path.string())) << c.name << ": " << opened.error().to_string();
    // One case leaves a folder at this path, which a plain write can't replace, so whatever is
    // there is removed before the good file is put back for the next case.
    std::filesystem::remove_all(state_path);
    write(saved);
  }
  // The saved file still opens with its credential.
  EXPECT_EQ(open_soft_authenticator(state_path, keys).value()->state().credentials.size(), 1u);

  // A plain JSON state from before protection is read, and saved protected.
  write(R"({"credentials":{},"counter":7})");
  auto legacy = open_soft_authenticator(state_path, keys).value();
  EXPECT_EQ(legacy->state().counter, 7u);
  ASSERT_TRUE(legacy->make_credential(creation()));
  // Plain JSON starts with a brace, so another first byte shows that the save did not keep the old
  // form.
  std::ifstream again(state_path, std::ios::binary);
  EXPECT_NE(again.peek(), '{');

  // With no file at all, opening succeeds and the counter starts from 0, unlike in the damaged
  // cases above.
  std::filesystem::remove(state_path);
  EXPECT_EQ(open_soft_authenticator(state_path, keys).value()->state().counter, 0u);
}

// A ceremony that can't be completed leaves the state as the file has it:
// neither the counter nor a new credential runs ahead of what was saved.
TEST_F(SoftAuthenticatorTest, FailedCeremonyKeepsTheSavedState) {
  const auto write = [&](const std::string& content) { std::ofstream(state_path, std::ios::binary | std::ios::trunc) << content; };
  // One below the 32-bit maximum of 4294967295, so the registration that follows takes the last
  // value and nothing is left after it.
  write(R"({"credentials":{},"counter":4294967294})");
  auto soft = open_soft_authenticator(state_path, keys).value();
  const std::string id = soft->make_credential(creation()).value()["id"];
  EXPECT_EQ(soft->state().counter, 4294967295u);

  // At its maximum the counter is refused rather than wrapped to 0.
  for (const Result<Json>& refused : {soft->get_assertion(request(id)), soft->make_credential(creation())}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "the signature counter is exhausted");
  }
  // The refused registration had already made its key, but the counter failed before the new state
  // was committed, so only the first credential is there.
  EXPECT_EQ(soft->state().credentials.size(), 1u);

  // A save that fails (a folder where the file goes) keeps the old state.
  write(R"({"credentials":{},"counter":5})");
  auto again = open_soft_authenticator(state_path, keys).value();
  // The folder is put in place after opening, so loading succeeds and only the save inside the
  // ceremony fails.
  std::filesystem::remove(state_path);
  std::filesystem::create_directory(state_path);
  ASSERT_FALSE(again->make_credential(creation()));
  // The failed registration had moved its copy to 6 and added a credential; both are dropped with
  // the copy.
  EXPECT_EQ(again->state().counter, 5u);
  EXPECT_TRUE(again->state().credentials.empty());
}

}  // namespace
}  // namespace vor::authenticator
