/*
 * Pins down the text rules with tables of inputs and expected results. Case tables print the row's
 * name or input on failure, so a new row needs one that tells it apart. The search tests pass
 * queries through search_terms before matching, as the matcher expects lowered terms. The limit
 * tests sit right at the boundaries, where a change by one would show.
 */
#include "core/messenger/text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace vor::core {
namespace {

// The rows cover the different shapes of mapping: shifted ranges, alternating pairs, one character
// becoming two, and characters that have no lower case.
TEST(LowerCaseText, FullMappingWithoutContext) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ascii", "Hello WORLD 123", "hello world 123"},
      {"latin-1", "ÀÉÎØÞ", "àéîøþ"},
      {"alternating pairs", "ĀĂĲŁŽ", "āăĳłž"},
      {"dotted capital I becomes two characters", "İstanbul", "i\xCC\x87stanbul"},
      {"capital sigma never takes the final form", "ΟΔΟΣ Σ", "οδοσ σ"},
      {"title-case digraph", "ǅǄǈ", "ǆǆǉ"},
      {"cyrillic", "ПРИВЕТ Ѐ", "привет ѐ"},
      {"kelvin and angstrom signs", "\u212A\u212B", "kå"},
      {"capital sharp s", "\u1E9E", "ß"},
      {"roman numerals", "\u216B", "\u217B"},
      {"outside the basic plane", "\U00010400\U0001E900", "\U00010428\U0001E922"},
      {"characters without a mapping stay", "ßﬃ中1€", "ßﬃ中1€"},
      {"between alternating capitals", "\u0130\u0131", "i\xCC\x87\u0131"},
      {"invalid bytes", "A\xFFz", "a\uFFFDz"},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case_text(c.in), c.out) << c.name;
}

TEST(SearchTerms, SplitsAtUnicodeWhiteSpace) {
  EXPECT_EQ(search_terms("Foo  bar"), (std::vector<std::string>{"foo", "bar"}));
  // The ideographic space, no-break space, paragraph separator and tab all split, and those at the
  // ends leave no empty term.
  EXPECT_EQ(search_terms("\u3000Ä\u00A0b\u2029c\t"), (std::vector<std::string>{"ä", "b", "c"}));
  EXPECT_TRUE(search_terms(" \u2003\n\u0085").empty());
  EXPECT_TRUE(search_terms("").empty());
  // U+200B (zero width space) is not white space.
  EXPECT_EQ(search_terms("a\u200Bb"), (std::vector<std::string>{"a\u200Bb"}));
}

TEST(SearchTerms, EveryTermMustOccurInSomeField) {
  struct Case {
    const char* name;
    std::vector<std::string_view> fields;
    const char* query;
    bool found;
  };
  // The rows mix ASCII and non-ASCII fields because the two take different paths in the matcher
  // and have to agree.
  const Case cases[] = {
      {"both in one ASCII field", {"bar baz  FOOD"}, "Foo  bar", true},
      {"one term missing", {"bar baz"}, "Foo bar", false},
      {"terms in different fields", {"FOOD", "", "Bar"}, "foo bar", true},
      {"a term never spans two fields", {"fo", "od"}, "food", false},
      {"non-ASCII field lower-cased", {"ÄRGER über Straße"}, "ärger ÜBER", true},
      {"capital I with dot becomes two characters", {"\u0130stanbul"}, "i\u0307stanbul", true},
      {"Kelvin sign matches a k", {"\u212Aelvin"}, "kelvin", true},
      {"invalid bytes match as U+FFFD", {"A\xFFz"}, "a\uFFFDz", true},
      {"ASCII field and a non-ASCII term", {"strasse"}, "straße", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fields_contain_all_terms(c.fields, search_terms(c.query)), c.found) << c.name;
  }
}

TEST(TextLimits, VisibleCharactersAndCounts) {
  EXPECT_FALSE(has_visible_character(" \t\u00A0\u3000"));
  EXPECT_FALSE(has_visible_character(""));
  EXPECT_TRUE(has_visible_character(" x "));
}

TEST(TextLimits, CutEndsOnACharacterBoundary) {
  std::string euro = "€";  // three bytes
  EXPECT_EQ(cut_at_char_boundary("abc", 3), "abc");
  EXPECT_EQ(cut_at_char_boundary("a" + euro, 3), "a");
  EXPECT_EQ(cut_at_char_boundary("a" + euro, 4), "a" + euro);
  // The body is one byte short of the limit, so the three-byte euro sign would be split after its
  // first byte and has to go entirely.
  std::string body(kMaxBodyBytes - 1, 'x');
  EXPECT_EQ(cut_at_char_boundary(body + euro, kMaxBodyBytes), body);
  EXPECT_EQ(cut_at_char_boundary(std::string(kMaxBodyBytes + 5, 'y'), kMaxBodyBytes).size(), kMaxBodyBytes);
}

TEST(SafeFileName, Rules) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Replacement goes by character: U+0085 takes two bytes in UTF-8 but gives one "_". In the first
  // row the drive's colon is not replaced, since it goes away with the path.
  const Case cases[] = {
      {"C:\\Users\\a\\report.pdf", "report.pdf"},
      {"/home/a/../b/notes.txt", "notes.txt"},
      {"dir/", "file"},
      {" . .. ", "file"},
      {"", "file"},
      {"a:b?.txt", "a_b_.txt"},
      {"<x|y>\"*\x01\x7F\u0085.doc", "_x_y______.doc"},
      {"  .hidden. ", "hidden"},
      {"ok ü.png", "ok ü.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.in), c.out) << c.in;

  // 300 characters of two bytes each: 200 characters kept.
  std::string long_name;
  for (int i = 0; i < 300; ++i) long_name += "é";
  // Counted in characters; the name kept is 400 bytes long.
  EXPECT_EQ(count_chars(safe_file_name(long_name)), kMaxFileNameChars);
  // The cut is not trimmed again.
  EXPECT_EQ(safe_file_name(std::string(199, 'a') + " b"), std::string(199, 'a') + " ");
}

// Accepts the shortest and the longest id, then refuses one character too many, the empty id, and
// characters outside the alphabet such as dots, slashes and percent signs.
TEST(FileId, OnlyTheServersAlphabet) {
  EXPECT_TRUE(is_valid_file_id("a"));
  EXPECT_TRUE(is_valid_file_id("AZaz09_-"));
  EXPECT_TRUE(is_valid_file_id(std::string(kMaxFileIdChars, 'x')));
  // The last string gives its length explicitly. Without it the text would end at the NUL and be
  // "a", which is a valid id.
  for (std::string bad : {std::string(), std::string(kMaxFileIdChars + 1, 'x'), std::string("../etc"),
                          std::string("a/b"), std::string("a.b"), std::string("a b"), std::string("a%2F"),
                          std::string("ü"), std::string("a\0b", 3)})
    EXPECT_FALSE(is_valid_file_id(bad)) << bad;
}

}  // namespace
}  // namespace vor::core
