/*
 * Checks code normalisation, key and proof derivation, the accepted iteration range and address
 * parsing against fixed expectations, with no setup server running. Most tests call one function
 * directly; two go through check_setup_code to see at which step it stops. The address cases use
 * the system resolver and need localhost to have the IPv4 address 127.0.0.1.
 */
#include "identity/first_setup/first_setup.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace vor::identity {
namespace {

TEST(SetupCode, SpellingsNormaliseAlike) {
  // The last spelling holds an accented letter as two UTF-8 bytes, which must vanish. Its literal
  // is split because the "C" that follows is a hex digit and would otherwise be read as part of
  // the \xA9 escape.
  for (const char* spelling : {"abcd-efgh-2345", "ABCD EFGH 2345", "abcdefgh2345", " Ab\xC3\xA9" "Cd-EFGH-2345 "})
    EXPECT_EQ(normalize_setup_code(spelling), "ABCDEFGH2345") << spelling;
  // Normalising does not judge length: eleven characters pass through, and check_setup_code is
  // what refuses them.
  EXPECT_EQ(normalize_setup_code("ABCD-EFGH-234"), "ABCDEFGH234");
}

TEST(SetupCode, ElevenCharactersFailBeforeAnyNetwork) {
  // The address would not resolve: the code check must come first.
  auto check = check_setup_code("no-such-host.invalid", "ABCD-EFGH-234");
  ASSERT_FALSE(check);
  ASSERT_NE(check.error().api_error(), nullptr);
  EXPECT_EQ(*check.error().api_error(), (ApiError{0, "invalid_code", "code", std::nullopt}));
}

TEST(SetupProof, MatchesAnIndependentComputation) {
  // Values computed with Python's hashlib and hmac from the shared constants.
  auto key = derive_setup_key("abcd-efgh-2345", 200000);
  ASSERT_TRUE(key);
  EXPECT_EQ(to_hex(key->view()), "6ce55cff8b3301a793f83680cb734204e41af6d972e84a538247498081ef84fe");
  Bytes nonce(32), digest(32, 0);
  // Counting from 0 to 31 makes each nonce byte different, so a reordered or shortened nonce would
  // change the expected proof.
  for (int i = 0; i < 32; ++i) nonce[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(to_hex(setup_proof(key->view(), nonce, digest)),
            "0ff48c485b79f33ba6c9a1a950528c7d3aec1f4862221c484fdba3d54b4fe91f");
  EXPECT_EQ(kSetupSalt.size(), 16u);
  EXPECT_EQ(kSetupProofLabel.size(), 19u);
}

TEST(SetupProof, SupportedDerivations) {
  struct Case {
    const char* hello;
    std::uint32_t iterations;  // 0: not supported
  };
  // Both limits are inclusive, so each is tried exactly and one step outside. The remaining rows
  // change one thing at a time: a fractional count, another salt, another algorithm, no salt, and
  // no "kdf" at all.
  const Case cases[] = {
      {R"({"kdf":{"alg":"pbkdf2-sha256","salt":"vorlith-setup-v1","iterations":200000}})", 200000},
      {R"({"kdf":{"alg":"pbkdf2-sha256","salt":"vorlith-setup-v1","iterations":20000000}})", 20000000},
      {R"({"kdf":{"alg":"pbkdf2-sha256","salt":"vorlith-setup-v1","iterations":199999}})", 0},
      {R"({"kdf":{"alg":"pbkdf2-sha256","salt":"vorlith-setup-v1","iterations":20000001}})", 0},
      {R"({"kdf":{"alg":"pbkdf2-sha256","salt":"vorlith-setup-v1","iterations":200000.5}})", 0},
      {R"({"kdf":{"alg":"pbkdf2-sha256","salt":"vorlith-setup-v2","iterations":200000}})", 0},
      {R"({"kdf":{"alg":"pbkdf2-sha512","salt":"vorlith-setup-v1","iterations":200000}})", 0},
      {R"({"kdf":{"alg":"pbkdf2-sha256","iterations":200000}})", 0},
      {R"({})", 0},
  };
  for (const auto& c : cases) {
    auto hello = json::parse_document(c.hello);
    ASSERT_TRUE(hello);
    auto iterations = setup_iterations(*hello);
    if (c.iterations) {
      ASSERT_TRUE(iterations) << c.hello;
      EXPECT_EQ(*iterations, c.iterations);
    } else {
      ASSERT_FALSE(iterations) << c.hello;
      // None of the rows carries a version, which the message shows as null.
      EXPECT_EQ(iterations.error().to_string(), "the server's setup proof is not supported (version null)");
    }
  }
  // The version is printed as JSON, so a string keeps its quotes in the message.
  auto versioned = json::parse_document(R"({"version":"2.1","kdf":{}})");
  EXPECT_EQ(setup_iterations(*versioned).error().to_string(),
            "the server's setup proof is not supported (version \"2.1\")");
}

TEST(ServerAddress, Forms) {
  struct Case {
    const char* input;
    const char* address;  // empty: fails with `error`
    const char* error;
  };
  // The rows cover the scheme, surrounding blanks, trailing slashes, default and explicit ports,
  // and IPv6 with and without brackets. The .invalid domain is reserved, so that name is not
  // expected to resolve anywhere.
  const Case cases[] = {
      {"https://127.0.0.1/", "127.0.0.1:8790", ""},
      {"10.0.0.5:9443", "10.0.0.5:9443", ""},
      {"10.0.0.5:+9443", "10.0.0.5:9443", ""},
      {"fd00::5", "[fd00::5]:8790", ""},
      {"[fd00::5]", "[fd00::5]:8790", ""},
      {"[fd00::5]:9443", "[fd00::5]:9443", ""},
      {"  localhost//", "127.0.0.1:8790", ""},  // the IPv4 address of a name wins
      {"localhost:65535", "127.0.0.1:65535", ""},
      {"   ", "", "invalid_address"},
      {"https://", "", "invalid_address"},
      {"localhost:65536", "", "address_not_found"},
      {"no-such-host.invalid", "", "address_not_found"},
  };
  for (const auto& c : cases) {
    auto address = parse_server_address(c.input);
    if (*c.address) {
      ASSERT_TRUE(address) << c.input << ": " << address.error().to_string();
      EXPECT_EQ(address->to_string(), c.address) << c.input;
    } else {
      ASSERT_FALSE(address) << c.input;
      ASSERT_NE(address.error().api_error(), nullptr) << c.input;
      EXPECT_EQ(*address.error().api_error(), (ApiError{0, c.error, "address", std::nullopt})) << c.input;
    }
  }
}

TEST(ServerAddress, UnreachableConsoleNamesTheAddress) {
  // Port 1 on loopback refuses at once.
  auto check = check_setup_code("127.0.0.1:1", "abcd-efgh-2345");
  ASSERT_FALSE(check);
  const ApiError* api = check.error().api_error();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->code, "console_unreachable");
  EXPECT_EQ(api->field, "address");
  ASSERT_TRUE(api->reason);
  // Only the prefix is compared, because the rest is the transport's own wording.
  EXPECT_TRUE(api->reason->starts_with("127.0.0.1:1: ")) << *api->reason;
}

}  // namespace
}  // namespace vor::identity
