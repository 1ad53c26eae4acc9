/*
 * Checks the encoders and decoders against fixed texts, in both directions for valid input and by
 * exact error text for base64 input that must be refused. Most cases sit in tables of input and
 * expected outcome, and outcome() turns a result into one string so that values and errors fit the
 * same table.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace vor {
namespace {

std::string outcome(const Result<Bytes>& result) { return result ? to_text(*result) : "error: " + result.error().to_string(); }

TEST(Base64, KnownTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  // One table serves both alphabets because none of these encodings contains symbol 62 or 63; only
  // the padding differs.
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(encode_base64(as_bytes(plain)), encoded);
    EXPECT_EQ(outcome(decode_base64(encoded)), plain);
    std::string unpadded = encoded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(encode_base64url(as_bytes(plain)), unpadded);
    EXPECT_EQ(outcome(decode_base64url_strict(unpadded)), plain);
  }
  // These bits split into 62, 63, 62, 63, the two values where the alphabets differ.
  const Bytes high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(encode_base64(high), "+/+/");
  EXPECT_EQ(encode_base64url(high), "-_-_");
}

TEST(Base64, StrictForms) {
  // Some texts have more than one fault, so the expected errors also fix the order of the checks:
  // "Q===" fails on length before padding. In "QR==" the R is 17, whose low four bits are not
  // zero.
  const std::pair<std::string, std::string> standard[] = {
      {"QQ", "error: Invalid padding"},
      {"QQ=", "error: Invalid padding"},
      {"QQ===", "error: Invalid padding"},
      {"=", "error: Invalid padding"},
      {"Q===", "error: Invalid input length."},
      {"QR==", "error: Invalid last symbol 82, offset 1."},
      {"QUJ=", "error: Invalid last symbol 74, offset 2."},
      {"QU I=", "error: Invalid symbol 32, offset 2."},
      {"QUI=\n", "error: Invalid symbol 61, offset 3."},
      {"QQ==QQ==", "error: Invalid symbol 61, offset 2."},
      {"-_-_", "error: Invalid symbol 45, offset 0."},
  };
  for (const auto& [text, expected] : standard) EXPECT_EQ(outcome(decode_base64(text)), expected) << text;
  const std::pair<std::string, std::string> url_safe[] = {
      {"QQ==", "error: Invalid symbol 61, offset 2."},
      {"+/8", "error: Invalid symbol 43, offset 0."},
      {"Q", "error: Invalid input length."},
      {"QR", "error: Invalid last symbol 82, offset 1."},
  };
  for (const auto& [text, expected] : url_safe) EXPECT_EQ(outcome(decode_base64url_strict(text)), expected) << text;
  // Any number of trailing "=" is accepted, but not one inside the text or before a line break.
  const std::pair<std::string, std::string> lenient_padding[] = {
      {"QQ", "A"}, {"QQ==", "A"}, {"QQ=====", "A"}, {"", ""}, {"Q", "error: invalid base64url"},
      {"QR", "error: invalid base64url"}, {"Q=Q", "error: invalid base64url"}, {"QQ==\n", "error: invalid base64url"},
  };
  for (const auto& [text, expected] : lenient_padding) EXPECT_EQ(outcome(decode_base64url(text)), expected) << text;
}

TEST(Hex, LowerCaseOut) {
  // The zero byte must keep both its digits.
  EXPECT_EQ(to_hex(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(from_hex("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(from_hex("abc").error().to_string(), "invalid hex");
  EXPECT_EQ(from_hex("zz").error().to_string(), "invalid hex");
}

}  // namespace
}  // namespace vor
