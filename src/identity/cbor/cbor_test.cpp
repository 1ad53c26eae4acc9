/*
 * Checks the CBOR codec against fixed hex strings in both directions. The encoding tests pin down
 * head sizes and map order, and a round trip feeds the writer's output to the canonical reader.
 * The refusal tests compare complete error texts, so rewording a message in the reader means
 * changing the table here. The remaining tests fix the limits: nesting depth, prefix length and
 * integer ranges.
 */
#include "identity/cbor/cbor.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace vor::cbor {
namespace {

Bytes hex(std::string_view h) { return from_hex(h).value(); }

TEST(Cbor, EncodesHeadsInTheirShortestForm) {
  // The numbers sit on both sides of the steps in put_head: 23 fits the initial byte and 24 needs
  // 18 18, while 255 takes one extra byte and 256 takes two. -25 has magnitude 24, hence 38 18.
  const std::pair<Value, const char*> cases[] = {
      {Value(0), "00"},
      {Value(23), "17"},
      {Value(24), "1818"},
      {Value(255), "18ff"},
      {Value(256), "190100"},
      {Value(65536), "1a00010000"},
      {Value(std::uint64_t{0xFFFFFFFFFFFFFFFFu}), "1bffffffffffffffff"},
      {Value(-1), "20"},
      {Value(-25), "3818"},
      {Value(Integer{true, 0xFFFFFFFFFFFFFFFFu}), "3bffffffffffffffff"},
      {Value(Bytes{1, 2}), "420102"},
      {Value("up"), "627570"},
      {Value(true), "f5"},
      {Value(Null{}), "f6"},
      {Value(Array{Value(1), Value("a")}), "82016161"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(to_hex(encode(value)), expected);
}

TEST(Cbor, WritesMapsInCanonicalOrderWhateverTheInsertionOrder) {
  // Integers before texts, positive before negative, shorter texts first,
  // then bytewise: "up" sorts before "uv".
  Map m;
  m.set("uv", true).set("up", true).set(-2, 0).set("a", 0).set(3, 0).set(-1, 0).set(1, 0).set(24, 0);
  // a8 is the head of a map with 8 entries (0xA0 | 8). 24, as 18 18, stands before -1, as 20,
  // since the major type outranks the length.
  EXPECT_EQ(to_hex(encode(Value(m))), "a8" "0100" "0300" "181800" "2000" "2100" "616100" "627570f5" "627576f5");
  // A COSE key goes out as 1, 3, -1, -2, -3.
  Map cose{{-3, Bytes{}}, {-1, 1}, {1, 2}, {-2, Bytes{}}, {3, -7}};
  // 26 is -7, magnitude 6 under 0x20, and each 40 is an empty byte string.
  EXPECT_EQ(to_hex(encode(Value(cose))), "a5010203262001214022" "40");
}

TEST(Cbor, SetReplacesAnEqualKey) {
  Map m;
  m.set(1, "a").set(1, "b");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(*m.find(1)->text(), "b");
}

TEST(Cbor, RoundTripsNestedValues) {
  Map inner{{"id", Bytes{9, 9}}, {"type", "public-key"}};
  Value v(Map{{1, Array{Value(inner), Value(-7)}}, {2, Value(false)}, {"x", Value(Null{})}});
  // Canonical mode makes the strict reader judge the writer's own key order and head sizes as well
  // as the values.
  auto decoded = decode(encode(v), {.canonical = true});
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, v);
}

TEST(Cbor, RefusesMalformedInput) {
  struct Case { const char* name; const char* hex; bool canonical; const char* error; };
  // Spaces only set the parts of the input apart and are stripped before decoding. The huge
  // lengths must fail on the bounds check, before anything is reserved. The truncated map passes
  // that check, with four bytes left for two entries, and fails later when head 19 wants two bytes
  // and finds one.
  const Case cases[] = {
      {"empty", "", false, "unexpected end of CBOR data"},
      {"truncated head", "19 01", false, "unexpected end of CBOR data"},
      {"string past the end", "43 0102", false, "CBOR string runs past the end of the data"},
      {"huge string length", "5b ffffffffffffffff", false, "CBOR string runs past the end of the data"},
      {"huge array", "9b 00000000ffffffff", false, "CBOR array runs past the end of the data"},
      {"huge map", "bb 00000000ffffffff", false, "CBOR map runs past the end of the data"},
      {"truncated array", "83 01 02", false, "CBOR array runs past the end of the data"},
      {"truncated map", "a2 01 02 19 01", false, "unexpected end of CBOR data"},
      {"indefinite bytes", "5f 41 00 ff", false, "indefinite-length CBOR is not allowed"},
      {"indefinite map", "bf ff", false, "indefinite-length CBOR is not allowed"},
      {"reserved head", "1c", false, "malformed CBOR head"},
      {"tag", "c2 41 01", false, "CBOR tags are not supported"},
      {"float", "f9 3c00", false, "CBOR floating-point values are not supported"},
      {"undefined", "f7", false, "unsupported CBOR simple value 23"},
      {"repeated key", "a2 01 00 01 00", false, "repeated CBOR map key"},
      {"bad UTF-8", "62 c3 28", false, "CBOR text is not UTF-8"},
      {"overlong UTF-8", "62 c0 80", false, "CBOR text is not UTF-8"},
      {"trailing bytes", "01 02", false, "trailing bytes after the CBOR value"},
      {"non-shortest integer", "18 17", true, "CBOR integer or length not in its shortest form"},
      {"non-shortest length", "59 0001 00", true, "CBOR integer or length not in its shortest form"},
      {"uv before up", "a2 627576 f5 627570 f5", true, "CBOR map keys are not in canonical order"},
      {"negative before positive", "a2 20 00 01 00", true, "CBOR map keys are not in canonical order"},
      {"longer text first", "a2 626161 00 6162 00", true, "CBOR map keys are not in canonical order"},
  };
  for (const auto& c : cases) {
    std::string h;
    for (const char* p = c.hex; *p; ++p) if (*p != ' ') h += *p;
    auto r = decode(hex(h), {.canonical = c.canonical});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

TEST(Cbor, LenientModeAcceptsWhatCanonicalModeRefuses) {
  // The first input is 23 written in two bytes, the second a map with "uv" before "up". Both are
  // well formed and only break the canonical rules.
  for (const char* h : {"1817", "a2627576f5627570f5"}) {
    EXPECT_TRUE(decode(hex(h))) << h;
    EXPECT_FALSE(decode(hex(h), {.canonical = true})) << h;
  }
}

TEST(Cbor, RefusesNestingBeyondTheLimit) {
  // 0x81 is an array of one item. Seventeen of them put the innermost array at depth 16, the
  // default limit; sixteen end at depth 15, and the final 0 is a scalar, which has no depth check.
  Bytes deep(17, 0x81);
  deep.push_back(0x00);
  auto r = decode(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "CBOR nested too deeply");
  Bytes ok(16, 0x81);
  ok.push_back(0x00);
  EXPECT_TRUE(decode(ok));
}

TEST(Cbor, DecodePrefixReportsTheLengthItTook) {
  auto r = decode_prefix(hex("a10102" "ffff"));
  ASSERT_TRUE(r);
  // The map a1 01 02 takes three bytes. The ff bytes after it would be an error if they were read.
  EXPECT_EQ(r->second, 3u);
}

TEST(Cbor, ReadsIntegersIntoTheTypesTheyFit) {
  // -1 - (2^63 - 1) is exactly the smallest int64, so a magnitude one higher no longer fits.
  EXPECT_EQ(Value(Integer{true, 0x7FFFFFFFFFFFFFFFu}).int64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(Value(Integer{true, 0x8000000000000000u}).int64());
  EXPECT_FALSE(Value(std::uint64_t{0x8000000000000000u}).int64());
  EXPECT_EQ(Value(std::uint64_t{0x8000000000000000u}).uint64(), 0x8000000000000000u);
  EXPECT_FALSE(Value(-1).uint64());
}

}  // namespace
}  // namespace vor::cbor
