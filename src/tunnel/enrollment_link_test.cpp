/*
 * Builds links from hand-written JSON and checks the parsed fields, the derived tunnel settings
 * and the exact error texts. The helpers make one valid object in a fixed key order and let a test
 * replace or drop a single field, so each bad case differs from a good link in one respect. Error
 * columns depend on that order and on the sample values' lengths.
 */
#include "tunnel/enrollment_link.h"

#include <gtest/gtest.h>

#include "tunnel/tunnel.h"

namespace vor::tunnel {
namespace {

// 24 bytes make exactly 32 Base64 characters, so this has no padding.
const std::string kSecret = encode_base64(Bytes(24, 0x5a));
const std::string kPin(64, 'a');

// Replaces the value of `replace_key` by `with`, or leaves the key out when `with` is empty. The
// text goes in raw: strings need their own quotes, and a value may carry further keys behind it.
// The default empty key matches no field.
std::string object(std::string_view replace_key = "", std::string_view with = "") {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"v", "1"},
      {"s", "\"" + kSecret + "\""},
      {"ca", "\"" + kPin + "\""},
      {"e", "[\"vpn.example.org:51820\"]"},
      {"k", "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\""},
      {"p", "\"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\""},
      {"q", "\"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\""},
      {"a", "\"10.77.0.2\""},
      {"g", "\"10.77.0.1\""},
      {"u", "\"alice\""},
      {"n", "\"Example\""},
      {"r", "\"enroll.example.org\""},
      {"x", "1893456000"},
  };
  std::string out = "{";
  for (auto& [key, value] : fields) {
    if (key == replace_key) {
      if (with.empty()) continue;
      value = with;
    }
    // Looks at the output and not at the loop position, so dropping the first key leaves no stray
    // comma.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  }
  return out + "}";
}

// Encodes whatever it is given, so that broken JSON can also reach the reader.
std::string link_of(std::string_view json) { return std::string(kEnrollmentLinkPrefix) + encode_base64url(as_bytes(json)); }

TEST(EnrollmentLink, ReadsTheLinkAndDerivesTheTunnelAndAuthorisation) {
  // The blanks and the line ending stand for what a pasted link may carry around it.
  auto link = parse_enrollment_link("  " + link_of(object()) + "\r\n");
  ASSERT_TRUE(link) << link.error().to_string();
  EXPECT_EQ(link->s, Bytes(24, 0x5a));
  EXPECT_EQ(link->a.to_string(), "10.77.0.2");
  EXPECT_EQ(link->x, 1893456000);
  TunnelConfig config = enrollment_tunnel_config(*link);
  EXPECT_EQ(config.endpoints, std::vector<std::string>{"vpn.example.org:51820"});
  EXPECT_EQ(config.tcp_ports, std::vector<std::uint16_t>{8443});
  EXPECT_TRUE(config.udp_ports.empty());
  EXPECT_EQ(config.gateway.to_string(), "10.77.0.1");
  const std::string auth = enroll_authorization_value(*link);
  EXPECT_EQ(auth, "VorEnroll " + encode_base64url(Bytes(24, 0x5a)));
  // The scheme word and its space take 10 characters, and the 24 secret bytes encode to 32.
  EXPECT_EQ(auth.size(), 10u + 32u);

  // The array form and unknown keys.
  auto from_array = parse_enrollment_link(link_of(
      "[1,\"" + kSecret + "\",\"" + kPin + "\",[\"h:1\"],\"k\",\"p\",\"q\",\"1.2.3.4\",\"1.2.3.5\",\"u\",\"n\",\"r\",0]"));
  // An array gives the values in the order the record lists its fields.
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_FALSE(from_array->expired_at(2000000000));
  // The replacement ends the user's value and adds an unknown key whose nested value must be
  // skipped whole.
  EXPECT_TRUE(parse_enrollment_link(link_of(object("u", "\"bob\",\"zz\":{\"deep\":[1]}"))));
}

TEST(EnrollmentLink, ExpiryIsTheCallersDecision) {
  EnrollmentLink link;
  link.x = 100;
  // The comparison is strict: with an expiry of 100, second 100 is still valid and 101 is not.
  EXPECT_TRUE(link.expired_at(101));
  EXPECT_FALSE(link.expired_at(100));
  // Zero and negative values mean no expiry, however late the time.
  link.x = -5;
  EXPECT_FALSE(link.expired_at(1'000'000));
}

TEST(EnrollmentLink, BadFormsGiveTheirExactErrors) {
  const std::string prefix(kEnrollmentLinkPrefix);
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Columns count the JSON characters read up to the error. The sample object has 399 bytes, so
  // its encoding has 532 characters and an added "=" (code 61) sits at offset 532. Leaving out `k`
  // with its 51 characters puts the error at column 348, the object's end. The last cases are
  // well-formed JSON that breaks a field rule, so their message has no reader's error behind it.
  const Case cases[] = {
      {"other letter case", "VORLITH://enroll/vre1." + encode_base64url(as_bytes(object())),
       "not a Vorlith enrollment link"},
      {"without vre1", "vorlith://enroll/" + encode_base64url(as_bytes(object())), "not a Vorlith enrollment link"},
      {"payload of 4097 bytes", prefix + std::string(4097, 'A'), "enrollment link too long"},
      {"padding", link_of(object()) + "=", "malformed enrollment link: Invalid symbol 61, offset 532."},
      {"empty payload", prefix, "malformed enrollment link: EOF while parsing a value at line 1 column 0"},
      {"duplicate key", link_of("{\"v\":1," + object().substr(1)),
       "malformed enrollment link: duplicate field `v` at line 1 column 10"},
      {"missing key", link_of(object("k")), "malformed enrollment link: missing field `k` at line 1 column 348"},
      {"short array", link_of("[1,\"" + kSecret + "\"]"),
       "malformed enrollment link: invalid length 2, expected struct EnrollmentLink with 13 elements at line 1 column 38"},
      {"wrong type", link_of("\"text\""), "malformed enrollment link: invalid type: string \"text\", expected struct "
                                          "EnrollmentLink at line 1 column 6"},
      {"secret not base64", link_of(object("s", "\"@@@@\"")), "malformed enrollment link: Invalid symbol 64, offset 0. at line 1 column 17"},
      {"bad IPv4", link_of(object("a", "\"10.0.0\"")), "malformed enrollment link: invalid IPv4 address syntax at line 1 column 313"},
      {"negative version", link_of(object("v", "-1")), "malformed enrollment link: invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {"trailing text", link_of(object() + " x"), "malformed enrollment link: trailing characters at line 1 column 401"},
      {"version 2", link_of(object("v", "2")), "malformed enrollment link"},
      {"23-byte secret", link_of(object("s", "\"" + encode_base64(Bytes(23, 1)) + "\"")), "malformed enrollment link"},
      {"25-byte secret", link_of(object("s", "\"" + encode_base64(Bytes(25, 1)) + "\"")), "malformed enrollment link"},
      {"63-character pin", link_of(object("ca", "\"" + std::string(63, 'a') + "\"")), "malformed enrollment link"},
      {"no endpoint", link_of(object("e", "[]")), "malformed enrollment link"},
  };
  for (const Case& c : cases) {
    auto link = parse_enrollment_link(c.text);
    ASSERT_FALSE(link) << c.name;
    EXPECT_EQ(link.error().to_string(), c.error) << c.name;
  }
}

TEST(EnrollmentLink, PayloadOfExactlyTheLimitPassesTheLengthCheck) {
  // 4096 letters "A" decode to 3072 zero bytes, which are not JSON: the link still fails, but for
  // another reason than its length.
  auto link = parse_enrollment_link(std::string(kEnrollmentLinkPrefix) + std::string(4096, 'A'));
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().to_string(), "enrollment link too long");
}

}  // namespace
}  // namespace vor::tunnel
