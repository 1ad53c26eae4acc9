/*
 * Checks trimming, counting and cutting on text with ASCII, multi-byte characters and invalid
 * bytes. The trimming cases run through one parameterised test, and the counting test calls
 * count_chars and first_chars directly.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace vor {
namespace {

struct TrimCase {
  // Becomes the end of the test's name, so it must be unique and hold no blanks or punctuation.
  const char* name;
  std::string_view text;
  std::string_view trimmed;
};

class TrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, TrimsWhiteSpaceOnly) { EXPECT_EQ(trim_unicode_white_space(GetParam().text), GetParam().trimmed); }

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimTest,
    testing::Values(TrimCase{"Empty", "", ""}, TrimCase{"OnlySpace", " \t\n", ""},
                    TrimCase{"Ascii", " a b ", "a b"},
                    TrimCase{"NoBreakSpace", "\u00a0x\u00a0", "x"},
                    TrimCase{"IdeographicSpace", "\u3000", ""},
                    TrimCase{"ZeroWidthSpaceIsNotWhite", "\u200b", "\u200b"},
                    TrimCase{"NextLineAndSeparators", "\u0085\u2028x\u2029\u205f", "x"},
                    TrimCase{"InvalidByteStays", " \xff ", "\xff"},
                    TrimCase{"InvalidByteInside", "a\xff ", "a\xff"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CountChars, CountsScalarValuesAndInvalidBytes) {
  EXPECT_EQ(count_chars(""), 0u);
  // The emoji is two scalar values, the thumb and its skin tone, so it counts as 2 and "ab" makes
  // 4.
  EXPECT_EQ(count_chars("👍🏽ab"), 4u);
  EXPECT_EQ(count_chars("\xFF\xFE"), 2u);
  EXPECT_EQ(first_chars("👍🏽ab", 3), "👍🏽a");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  // The invalid byte uses up one of the two characters, and é with its two bytes the other.
  EXPECT_EQ(first_chars("\xFFé\xFE", 2), "\xFFé");
  EXPECT_EQ(first_chars("abc", 0), "");
  EXPECT_EQ(count_chars("é\xC3"), 2u);  // a truncated sequence is one invalid byte
}

}  // namespace
}  // namespace vor
