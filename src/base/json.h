// Strict JSON text reading and writing.
//
// TextReader is a pull reader over one JSON text: the value readers consume
// one value each and fail with the texts that records report ("invalid type:
// string \"x\", expected u32"), followed once by " at line L column C". The
// position is where the reader stopped: the column (in bytes, from 1) of the
// last byte it consumed, or of the offending byte for syntax errors.
//
// What it accepts: JSON white space only (space, tab, line feed, carriage
// return); strings of valid UTF-8 without raw control characters, whose \u
// escapes combine surrogate pairs and refuse lone surrogates; numbers in
// JSON's grammar, classified as unsigned (no sign, fits u64), signed
// (negative, fits i64, not -0) or floating point (everything else); arrays
// and objects nested at most 127 deep, counted from the root and including
// values that are skipped.
//
// Writer produces compact text or the 2-space indented layout. Strings escape
// only `"`, `\` and characters below U+0020; invalid UTF-8 is written as
// U+FFFD so that whatever we write reads back.
//
// Document is the parsed document value (sorted keys, the last of a repeated
// key wins). parse_document applies the reader's rules; dump_document writes
// run-time documents compact, keys in byte order.
//
// Records and other typed values are declared in base/json_record.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vor::json {

using Document = nlohmann::json;

// Arrays and objects nested this deep are refused (one less is read).
inline constexpr int kDepthLimit = 128;

// The texts that record reading reports.
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
// "unknown variant `x`, expected `a`", "... `a` or `b`", "... one of `a`, `b`, `c`".
Error unknown_variant(std::string_view text, std::span<const std::string_view> variants);
// "struct Name with N elements" (singular for one).
std::string with_elements(std::string_view name, std::size_t count);

// A JSON number as read: kept apart by kind so nothing wraps.
struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// "integer `5`", "integer `-5`", "floating point `1.0`".
std::string describe(const Number& number);
// null, boolean `true`, integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe(const Document& value);

// The number inside a document value, or none when it holds no number.
std::optional<Number> document_number(const Document& value);

// A number as an integer of type I, or "invalid value" (out of range) /
// "invalid type" (floating point) naming `expected`.
template <class I>
Result<I> integer_from(const Number& number, std::string_view expected);

class TextReader {
 public:
  enum class Next { Null, Bool, Number, String, Array, Object, Invalid };

  // The text must outlive the reader.
  explicit TextReader(std::string_view text) : text_(text) {}

  // The kind of the next value, consuming only white space (and the colon
  // after a key).
  Result<Next> peek();

  // Consumes a null and gives true, or gives false and consumes nothing.
  Result<bool> take_null();
  Result<std::string> read_string(std::string_view expected);
  Result<bool> read_bool(std::string_view expected);
  Result<Number> read_number(std::string_view expected);
  template <class I>
  Result<I> read_integer(std::string_view expected);

  // Arrays: begin_array, then more_elements before each element (false at
  // the closing bracket), then end_array, which refuses elements left over.
  Result<void> begin_array(std::string_view expected);
  Result<bool> more_elements();
  Result<void> end_array();

  // Objects: begin_object, next_key (none at the closing brace) and the
  // member's value, then end_object.
  Result<void> begin_object(std::string_view expected);
  Result<std::optional<std::string>> next_key();
  Result<void> end_object();

  // Reads and drops one value (still validated and depth-counted).
  Result<void> skip_value();
  // Reads one value into a document (the last of a repeated key wins).
  Result<Document> read_document();
  // Fails with "trailing characters" unless only white space is left.
  Result<void> finish();
  // Reads an object keeping every member, repeated ones too, in text order.
  Result<std::vector<std::pair<std::string, Document>>> read_members(std::string_view expected);

  // The "invalid type" error for the next value (a scalar is consumed to
  // describe it; a syntax error in it is reported instead).
  Error unexpected(std::string_view expected);

  // Adds the position where the reader stands to an error that has none yet;
  // an error that already carries one passes unchanged.
  Error locate(Error error);

  std::size_t offset() const { return pos_; }

 private:
  Result<void> prepare_value();
  Result<void> enter(char open, std::string_view expected);
  Result<void> parse_literal(std::string_view word);
  Result<std::string> parse_string();
  Result<Number> parse_number();
  Result<void> parse_escape(std::string& out);
  Result<unsigned> parse_hex4();
  void skip_whitespace();
  bool at_end() const { return pos_ >= text_.size(); }
  char current() const { return text_[pos_]; }
  // A syntax error about the byte at the current offset (or the end).
  Error syntax_error(std::string_view message);
  Error error_at(std::string message, std::size_t offset);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool pending_colon_ = false;
  bool located_ = false;
  std::vector<bool> first_;  // one per open container: no element yet
};

class Writer {
 public:
  enum class Layout { Compact, Indented };
  // Wiping: memory the text outgrows is wiped before it is released, for
  // texts that hold secrets.
  enum class Growth { Plain, Wiping };

  explicit Writer(Layout layout = Layout::Compact) : layout_(layout) {}
  // Writes into `buffer`, reusing its memory (its content is dropped first,
  // wiped when growth is Wiping).
  Writer(std::string buffer, Growth growth, Layout layout = Layout::Compact);

  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void string(std::string_view value);
  void begin_array();
  void end_array();
  void begin_object();
  void key(std::string_view key);
  void end_object();
  // A document value, keys in byte order.
  void document(const Document& value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_and_indent(std::size_t depth);
  // Makes room for `more` bytes without leaving a copy behind when wiping.
  void reserve_room(std::size_t more);

  Layout layout_;
  Growth growth_ = Growth::Plain;
  std::string out_;
  std::vector<std::size_t> counts_;  // members written, per open container
  bool after_key_ = false;
};

// A JSON string with the escapes above, quotes included.
void append_quoted(std::string& out, std::string_view text);

// The whole text as one document value, by the reader's rules.
Result<Document> parse_document(std::string_view text);

// The text of an object's member: empty when the value is no object or the
// member is missing or not text.
std::string text_member(const Document& object, std::string_view key);
// A run-time document, compact, keys in byte order, non-ASCII as UTF-8,
// invalid UTF-8 replaced.
std::string dump_document(const Document& value);

// ---- templates ----

template <class I>
Result<I> integer_from(const Number& number, std::string_view expected) {
  switch (number.kind) {
    case Number::Kind::Unsigned:
      if (number.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(number.u);
      break;
    case Number::Kind::Signed:
      if constexpr (std::is_signed_v<I>) {
        if (number.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) return static_cast<I>(number.i);
      }
      break;
    case Number::Kind::Float:
      return std::unexpected(invalid_type(describe(number), expected));
  }
  return std::unexpected(invalid_value(describe(number), expected));
}

template <class I>
Result<I> TextReader::read_integer(std::string_view expected) {
  auto number = read_number(expected);
  if (!number) return std::unexpected(std::move(number.error()));
  auto value = integer_from<I>(*number, expected);
  if (!value) return std::unexpected(locate(std::move(value.error())));
  return value;
}

}  // namespace vor::json
