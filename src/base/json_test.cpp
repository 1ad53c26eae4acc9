// GCC 12 reports a false -Wrestrict inside std::string at -O3 (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"
#include "base/json.h"

#include <gtest/gtest.h>

#include "base/debug_text.h"
#include "base/json_record.h"

namespace vor::json {
namespace {

std::string error_of(const auto& result) { return result ? "ok" : result.error().to_string(); }

// Nothing marks whether a row expects success: a value and an error message share one field, and
// the test picks whichever the read produced.
struct StringCase {
  const char* name;
  std::string text;
  std::string expected;  // the string read, or the error
};

TEST(JsonText, Strings) {
  const StringCase cases[] = {
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escapes", R"("\u00e9\u20AC\u0000")", std::string("\xC3\xA9\xE2\x82\xAC\0", 6)},
      {"surrogate pair combined", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"raw UTF-8 kept", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"lone leading surrogate", R"("\ud83d")", "lone surrogate in hex escape at line 1 column 7"},
      {"leading surrogate then letter", R"("\ud83dx")", "lone surrogate in hex escape at line 1 column 7"},
      {"leading surrogate then other escape", R"("\ud83d\u0041")", "lone surrogate in hex escape at line 1 column 13"},
      {"lone trailing surrogate", R"("\ude00")", "lone surrogate in hex escape at line 1 column 7"},
      {"bad hex digit", R"("\u12g4")", "invalid escape at line 1 column 6"},
      {"unknown escape", R"("\x")", "invalid escape at line 1 column 3"},
      {"raw control character", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw line feed", "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"invalid byte", "\"a\xFF\"", "invalid UTF-8 in string at line 1 column 3"},
      {"overlong form", "\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"truncated sequence", "\"\xE2\x82\"", "invalid UTF-8 in string at line 1 column 2"},
      {"unterminated", R"("abc)", "EOF while parsing a string at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto read = from_text<std::string>(c.text);
    EXPECT_EQ(read ? *read : read.error().to_string(), c.expected) << c.name;
    // The document parser follows the same rules.
    auto document = parse_document(c.text);
    // Both routes must agree on the position too, since a syntax error in the parser carries one.
    EXPECT_EQ(document ? document->get<std::string>() : document.error().to_string(), c.expected) << c.name;
  }
}

TEST(JsonText, SyntaxAndWhiteSpace) {
  // White space is just space, tab, carriage return and line feed; form feed, vertical tab and the
  // no-break space are refused. Range is judged on the whole number, not on the exponent: 0.5e309
  // is 5e308, above the largest double of about 1.8e308, while 0.000e999 is zero and passes.
  // Numbers too small to represent are accepted.
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n[1 , 2]\n", "ok"},
      {"\f[]", "expected value at line 1 column 1"},
      {"[\v]", "expected value at line 1 column 2"},
      {"\xC2\xA0[]", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e999", "number out of range at line 1 column 5"},
      {"1e-999", "ok"},
      {"0.5e309", "number out of range at line 1 column 7"},
      {"-0.2e310", "number out of range at line 1 column 8"},
      {"0.0001e-400", "ok"},
      {"0.000e999", "ok"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "invalid literal at line 1 column 4"},
      {"[] []", "trailing characters at line 1 column 4"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(error_of(parse_document(text)), expected) << text;
}

TEST(JsonText, ErrorsQuoteOnlyTheStartOfALongValue) {
  // One byte short of the limit, so the two-byte character that follows would end one byte past
  // it. Cutting at the limit itself would split the character and leave invalid UTF-8 in the
  // message.
  const std::string prefix(kQuotedValueLimit - 1, 'a');
  // Cut before the two-byte character that would not fit whole.
  const std::string huge = prefix + "\xC3\xA9" + std::string(4 << 20, 'b');
  EXPECT_EQ(error_of(from_text<std::uint32_t>("\"" + huge + "\"")),
            "invalid type: string \"" + prefix + "\u2026\", expected u32 at line 1 column " +
                std::to_string(huge.size() + 2));
  EXPECT_EQ(error_of(from_text<std::uint32_t>("\"short\"")), "invalid type: string \"short\", expected u32 at line 1 column 7");
  EXPECT_EQ(unknown_variant(huge, {}).to_string(), "unknown variant `" + prefix + "\u2026`, there are no variants");
  EXPECT_EQ(duplicate_field(huge).to_string(), "duplicate field `" + prefix + "\u2026`");

  // Reports on stored files drop every quoted value, escapes and all.
  EXPECT_EQ(without_quoted_values(R"(invalid type: string "secret \"body\" \\", expected u32 at line 1 column 9)"),
            "invalid type: string \u2026, expected u32 at line 1 column 9");
  // A quote that never closes is dropped to the end of the text, so a message cut short cannot
  // leave part of a value behind. Names in backticks are kept.
  EXPECT_EQ(without_quoted_values(R"(missing field `owner`; "cut)"), "missing field `owner`; \u2026");
}

TEST(JsonText, NestingLimitOnBothSides) {
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(parse_document(nested(127)));
  // The bracket that opens level 128 is itself the error position.
  EXPECT_EQ(error_of(parse_document(nested(128))), "recursion limit exceeded at line 1 column 128");
  // Skipped values count as well.
  const std::string too_deep = nested(128);
  TextReader reader(too_deep);
  // Skipping builds no value, yet it has to apply the same limit, or deep input under an unknown
  // key would pass.
  EXPECT_EQ(error_of(reader.skip_value()), "recursion limit exceeded at line 1 column 128");
  const std::string objects = R"({"a":)";
  std::string deep;
  // Wraps the number 1 in 127 objects; the number adds no level of its own, so this is just within
  // the limit.
  for (int i = 0; i < 127; ++i) deep += objects;
  deep += "1" + std::string(127, '}');
  EXPECT_TRUE(parse_document(deep));
  // Each level opens with five bytes, so the brace of level 128 is at column 127 * 5 + 1 = 636.
  EXPECT_EQ(error_of(parse_document(objects + deep + "}")), "recursion limit exceeded at line 1 column 636");
}

// Integers stay integers up to the 64-bit limits. Minus zero becomes floating point, since an
// integer would lose the sign, and so does a number with a fraction, even .0, or one too large for
// 64 bits.
TEST(JsonText, NumbersKeepTheirKind) {
  EXPECT_TRUE(parse_document("18446744073709551615")->is_number_unsigned());
  EXPECT_TRUE(parse_document("-9223372036854775808")->is_number_integer());
  EXPECT_TRUE(parse_document("-0")->is_number_float());
  EXPECT_TRUE(parse_document("1.0")->is_number_float());
  EXPECT_TRUE(parse_document("18446744073709551616")->is_number_float());
}

TEST(JsonWriter, EscapesOnlyWhatJsonNeeds) {
  // Bytes that are not valid UTF-8 are replaced one by one with U+FFFD, so the three bytes of an
  // encoded surrogate give three of them. The split literals keep the letter b from being read as
  // another hex digit of the escape before it.
  const std::pair<std::string, std::string> cases[] = {
      {"plain / text", R"("plain / text")"},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f \xC3\xA9 \xF0\x9F\x98\x80", "\"\x7f \xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& [value, expected] : cases) {
    Writer writer;
    writer.string(value);
    EXPECT_EQ(writer.text(), expected);
    // Whatever bytes went in, the output has to be valid JSON.
    EXPECT_TRUE(parse_document(writer.text())) << expected;
  }
}

TEST(JsonWriter, IndentedDocuments) {
  Writer writer(Writer::Layout::Indented);
  // The keys go in as b, a, c and come out sorted, because the Document orders them; the writer
  // follows that order.
  writer.document(*parse_document(R"({"b":[1,-2,{}],"a":{"x":[]},"c":"t"})"));
  EXPECT_EQ(writer.text(), "{\n  \"a\": {\n    \"x\": []\n  },\n  \"b\": [\n    1,\n    -2,\n    {}\n  ],\n  \"c\": \"t\"\n}");
}

// A reused buffer, small or holding a longer earlier text, gives exactly the
// text a fresh writer gives, across growth of the buffer.
TEST(JsonWriter, ReusedBufferGivesTheSameText) {
  const auto document = *parse_document(
      R"({"b":[1,-2.5,{},null,true],"a":{"x":[],"\u0001\"":"caf\u00e9 \n"},"c":"text of some length"})");
  for (const auto layout : {Writer::Layout::Compact, Writer::Layout::Indented}) {
    Writer fresh(layout);
    fresh.document(document);
    // Taken by value, not by reference, so that each string can be moved into the writer and back.
    for (std::string earlier : {std::string(), std::string("x"), std::string(4096, 'z')}) {
      for (const auto growth : {Writer::Growth::Plain, Writer::Growth::Wiping}) {
        // The old content must not reach the new text. Plain starts from the listed string,
        // whereas Wiping starts from the buffer the Plain pass handed back, which already holds
        // the finished document.
        Writer reused(std::move(earlier), growth, layout);
        reused.document(document);
        EXPECT_EQ(reused.text(), fresh.text());
        // Has to follow the comparison, as it moves the text out of the writer.
        earlier = reused.take();
      }
    }
  }
}

// Keys sort by byte value, so "Alpha" comes before "alpha" and both before "bad". Invalid bytes
// are accepted when the document is built and replaced only when it is written.
TEST(JsonDocument, RunTimeDocumentsAreSortedAndRaw) {
  Document body;
  body["zeta"] = 1;
  body["Alpha"] = "\xC3\xA9\x01";
  body["alpha"] = Document::array({true, nullptr, -3});
  body["bad"] = "a\xFF";
  EXPECT_EQ(dump_document(body), "{\"Alpha\":\"\xC3\xA9\\u0001\",\"alpha\":[true,null,-3],\"bad\":\"a\xEF\xBF\xBD\",\"zeta\":1}");
  Writer writer;
  writer.document(body);
  // The compact Writer and dump_document must give the same bytes, so callers can use either.
  EXPECT_EQ(writer.text(), dump_document(body));
}

}  // namespace
}  // namespace vor::json
