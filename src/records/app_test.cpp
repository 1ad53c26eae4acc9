/*
 * Checks the reading of Prefs and Owner with tables of input, and the written form of several
 * records with exact texts. Both tables go through `expect_reads`, which takes the read function
 * as an argument. Prefs rows are read from text and their errors name a line and column; Owner
 * rows are parsed to a document first and theirs do not.
 */
#include "records/app.h"

#include <gtest/gtest.h>

#include "records/update.h"

namespace vor {
namespace {

template <class T>
struct ReadCase {
  const char* text;
  // `error` is looked at only when this is empty, so rows that succeed leave it as an empty
  // string.
  std::optional<T> read;  // none: the read fails with `error`
  const char* error;
};

// Taking the array by reference lets the compiler deduce the record type and the row count. A
// failed ASSERT leaves this function at once, so later rows of that table are not run, but the
// calling test goes on.
template <class T, std::size_t N, class Read>
void expect_reads(const ReadCase<T> (&cases)[N], Read read_text) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<T> read = read_text(c.text);
    if (c.read) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().to_string(), c.error);
    }
  }
}

TEST(PrefsRecord, ReaderTable) {
  Prefs light;
  light.theme = "light";
  Prefs loud;
  loud.output_volume = 255;
  // 255 is read and 256 refused because the volume is a `std::uint8_t`. The last row has 19
  // elements for 18 fields, and column 88 is where the nineteenth, the `1`, stands.
  const ReadCase<Prefs> cases[] = {
      {"{}", Prefs{}, ""},
      {"[]", Prefs{}, ""},
      {R"(["light"])", light, ""},
      {R"({"font":"serif","theme":"light"})", light, ""},
      {R"({"output_volume":255})", loud, ""},
      {R"({"theme":"a","theme":"b"})", std::nullopt, "duplicate field `theme` at line 1 column 20"},
      {R"({"output_volume":256})", std::nullopt, "invalid value: integer `256`, expected u8 at line 1 column 20"},
      {R"({"output_volume":-1})", std::nullopt, "invalid value: integer `-1`, expected u8 at line 1 column 19"},
      {R"({"sounds":1})", std::nullopt, "invalid type: integer `1`, expected a boolean at line 1 column 11"},
      {"5", std::nullopt, "invalid type: integer `5`, expected struct Prefs at line 1 column 1"},
      {"{}\n x", std::nullopt, "trailing characters at line 2 column 2"},
      {R"(["","",true,false,true,false,true,false,"","","",true,true,true,100,"hd",true,"detail",1])", std::nullopt,
       "trailing characters at line 1 column 88"},
  };
  expect_reads(cases, [](const char* text) { return json::from_text<Prefs>(text); });
  // As a parsed value (the `prefs` argument of a parsed body).
  auto nineteen = json::from_document<Prefs>(json::Document::parse(
      R"(["","",true,false,true,false,true,false,"","","",true,true,true,100,"hd",true,"detail",1])"));
  ASSERT_FALSE(nineteen);
  EXPECT_EQ(nineteen.error().to_string(), "invalid length 19, expected fewer elements in array");
  // The unknown key is gone once written again.
  EXPECT_EQ(json::to_text(*json::from_text<Prefs>(R"({"font":"serif"})")).find("font"), std::string::npos);
}

TEST(OwnerRecord, ReaderTable) {
  // Expected by two rows: an object without `auth_level` and an array of five elements both have
  // to leave that member empty.
  const Owner five{"D", "u", "e", "p", "en", ""};
  const ReadCase<Owner> cases[] = {
      {R"({"display_name":"D","username":"u","email":"e","password":"p","language":"en"})", five, ""},
      {R"(["D","u","e","p","en"])", five, ""},
      {R"({"display_name":"D","password":"p","language":"en"})", std::nullopt, "missing field `username`"},
      {R"(["D","u","e","p"])", std::nullopt, "invalid length 4, expected struct Owner with 6 elements"},
      {R"(["D","u","e","p","en","","x"])", std::nullopt, "invalid length 7, expected fewer elements in array"},
      {R"({"display_name":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected struct Owner"},
  };
  // The argument reaches the reader as a parsed value.
  expect_reads(cases, [](const char* text) { return json::from_document<Owner>(json::Document::parse(text)); });
}

TEST(AppRecords, WrittenForms) {
  EXPECT_EQ(json::to_text(KeyStatus::fingerprint_retry), R"("fingerprint_retry")");
  EXPECT_EQ(json::to_text(PinPrompt{}), R"({"new":false,"retries":null,"wrong":false,"min_length":0,"fingerprint_blocked":false})");
  EXPECT_EQ(json::to_text(ProfileInfo{"u", "U", std::nullopt, false}),
            R"({"user_id":"u","display_name":"U","avatar_at":null,"can_admin":false})");
  // Both numbers are above 4294967295, so a 32-bit step on the way would change them.
  EXPECT_EQ(json::to_text(TransferProgress{"id", 5000000000, 6000000000}),
            R"({"id":"id","done":5000000000,"total":6000000000})");
  EXPECT_TRUE(json::to_indented_text(Prefs{}).starts_with("{\n  \"theme\": \"\",\n  \"language\": \"\","));
  // The text ends with the brace itself; a final newline is not part of it.
  EXPECT_EQ(json::to_indented_text(Prefs{}).back(), '}');
}

}  // namespace
}  // namespace vor
