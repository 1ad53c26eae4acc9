/*
 * Turns JSON text into values and values into JSON text. Reading calls go through peek, which
 * skips white space and takes the colon owed after a key, then through parse helpers that move one
 * shared offset forward; a stack with one flag per open container tells whether a comma is due.
 * Containers must be opened, stepped through and closed in that order, and the first error of a
 * reader fixes the line and column. The writing side appends to one string, and its stack of
 * member counts decides on commas and indentation.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/bytes.h"
#include "base/debug_text.h"
#include "base/utf8.h"

namespace vor::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The same error with `suffix` added to the end of its cause.
Error with_suffix(const Error& error, const std::string& suffix) {
  // The suffix goes after the detail when there is one, otherwise after the code. The new Error is
  // built from these two alone, so the loop below has to add the contexts again.
  Error out = error.detail() ? Error(error.code(), *error.detail() + suffix) : Error(error.code() + suffix);
  const auto& contexts = error.contexts();
  for (auto it = contexts.rbegin(); it != contexts.rend(); ++it) out.context(*it);
  return out;
}

std::string format_float(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // std::to_chars gives the shortest text that reads back as the same double, so 1.0 comes out as
  // "1" and gets ".0" to stay distinct from an integer. A text with a point or an exponent is left
  // alone, and the `n` keeps "inf" and "nan" as they are.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

// The longest text append_quoted can make of `text`: a six-byte escape per
// byte, and the quotes.
std::size_t quoted_size_bound(std::string_view text) { return text.size() * 6 + 2; }

}  // namespace

Error invalid_type(std::string_view found, std::string_view expected) {
  return Error("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

Error invalid_value(std::string_view found, std::string_view expected) {
  return Error("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view key) { return Error("missing field `" + std::string(key) + "`"); }

Error duplicate_field(std::string_view key) { return Error("duplicate field `" + shortened_value(key) + "`"); }

Error unknown_variant(std::string_view text, std::span<const std::string_view> variants) {
  std::string message = "unknown variant `" + shortened_value(text) + "`, ";
  const auto quoted = [](std::string_view v) {
    std::string text = "`";
    text.append(v).push_back('`');
    return text;
  };
  switch (variants.size()) {
    case 0: message += "there are no variants"; break;
    case 1: message += "expected " + quoted(variants[0]); break;
    case 2: message += "expected " + quoted(variants[0]) + " or " + quoted(variants[1]); break;
    default:
      message += "expected one of ";
      for (std::size_t i = 0; i < variants.size(); ++i) message += (i ? ", " : "") + quoted(variants[i]);
  }
  return Error(std::move(message));
}

std::string with_elements(std::string_view name, std::size_t count) {
  return std::string(name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string describe(const Number& number) {
  switch (number.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(number.u) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(number.i) + "`";
    case Number::Kind::Float: break;
  }
  return "floating point `" + format_float(number.f) + "`";
}

std::string describe(const Document& value) {
  switch (value.type()) {
    case Document::value_t::null: return "null";
    case Document::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Document::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Document::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Document::value_t::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
    case Document::value_t::string: return "string " + debug_quote(shortened_value(value.get_ref<const std::string&>()));
    case Document::value_t::array: return "sequence";
    case Document::value_t::object: return "map";
    default: return "byte array";
  }
}

std::optional<Number> document_number(const Document& value) {
  Number number;
  switch (value.type()) {
    case Document::value_t::number_unsigned:
      number.u = value.get<std::uint64_t>();
      return number;
    case Document::value_t::number_integer: {
      const auto i = value.get<std::int64_t>();
      // A document can hold a non-negative number as a signed integer. It is turned into Unsigned
      // here, because integer_from refuses every Signed number for an unsigned target: a stored
      // signed 5 becomes u = 5 and still fits a u32, while -5 stays Signed.
      if (i >= 0) {
        number.u = static_cast<std::uint64_t>(i);
      } else {
        number.kind = Number::Kind::Signed;
        number.i = i;
      }
      return number;
    }
    case Document::value_t::number_float:
      number.kind = Number::Kind::Float;
      number.f = value.get<double>();
      return number;
    default: return std::nullopt;
  }
}

// ---- TextReader ----

Error TextReader::error_at(std::string message, std::size_t offset) {
  located_ = true;
  // At the end of the text syntax_error asks for one byte past it. Clamping makes the position
  // that of the last byte, so "[1" reports column 2.
  offset = std::min(offset, text_.size());
  const std::size_t newline = text_.substr(0, offset).rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const std::size_t line = 1 + std::count(text_.begin(), text_.begin() + line_start, '\n');
  return Error(message + " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start));
}

// Passing pos_ + 1 makes the column count the byte at pos_, which has not been consumed yet.
// Callers must therefore leave pos_ on the offending byte.
Error TextReader::syntax_error(std::string_view message) { return error_at(std::string(message), pos_ + 1); }

Error TextReader::locate(Error error) {
  // The flag belongs to the reader and not to the error: once one error has a position, later ones
  // pass through bare. A reader is meant to stop at its first error.
  if (located_) return error;
  located_ = true;
  const std::size_t newline = text_.substr(0, pos_).rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const std::size_t line = 1 + std::count(text_.begin(), text_.begin() + line_start, '\n');
  // Uses pos_ without adding one, so the column is that of the last byte consumed. After a refused
  // `"x"` at the start of the text that is 3; before a refused array, which is not consumed, it is
  // the byte ahead of the bracket.
  return with_suffix(error, " at line " + std::to_string(line) + " column " + std::to_string(pos_ - line_start));
}

void TextReader::skip_whitespace() {
  while (!at_end()) {
    const char c = current();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Takes the colon that next_key left owing, so that a missing colon is reported when the value is
// asked for. The flag is cleared as soon as the colon is consumed, which is why peek can be called
// several times before one value.
Result<void> TextReader::prepare_value() {
  skip_whitespace();
  if (pending_colon_) {
    if (at_end()) return std::unexpected(syntax_error("EOF while parsing an object"));
    if (current() != ':') return std::unexpected(syntax_error("expected `:`"));
    ++pos_;
    pending_colon_ = false;
    skip_whitespace();
  }
  return {};
}

Result<TextReader::Next> TextReader::peek() {
  if (auto ready = prepare_value(); !ready) return std::unexpected(std::move(ready.error()));
  // The end of the text is no error here. It comes back as Invalid, and unexpected later turns it
  // into "EOF while parsing a value".
  if (at_end()) return Next::Invalid;
  switch (current()) {
    case 'n': return Next::Null;
    case 't':
    case 'f': return Next::Bool;
    case '"': return Next::String;
    case '[': return Next::Array;
    case '{': return Next::Object;
    // Only the first byte is looked at, so a kind is a promise about how the value starts and not
    // that it is valid: "nul" gives Null and fails in parse_literal.
    default: return current() == '-' || is_digit(current()) ? Next::Number : Next::Invalid;
  }
}

// Scalars are parsed in full, both to quote them in the message and to let a syntax error inside
// them win over the type error. Arrays and objects are named without being entered, so the offset
// stays on their bracket.
Error TextReader::unexpected(std::string_view expected) {
  auto next = peek();
  if (!next) return std::move(next.error());
  std::string found;
  switch (*next) {
    case Next::Null:
      if (auto ok = parse_literal("null"); !ok) return std::move(ok.error());
      found = "null";
      break;
    case Next::Bool: {
      const bool value = current() == 't';
      if (auto ok = parse_literal(value ? "true" : "false"); !ok) return std::move(ok.error());
      found = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Next::Number: {
      auto number = parse_number();
      if (!number) return std::move(number.error());
      found = describe(*number);
      break;
    }
    case Next::String: {
      auto text = parse_string();
      if (!text) return std::move(text.error());
      found = "string " + debug_quote(shortened_value(*text));
      break;
    }
    case Next::Array: found = "sequence"; break;
    case Next::Object: found = "map"; break;
    case Next::Invalid:
      return syntax_error(at_end() ? "EOF while parsing a value" : "expected value");
  }
  return locate(invalid_type(found, expected));
}

Result<bool> TextReader::take_null() {
  auto next = peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != Next::Null) return false;
  if (auto ok = parse_literal("null"); !ok) return std::unexpected(std::move(ok.error()));
  return true;
}

Result<std::string> TextReader::read_string(std::string_view expected) {
  auto next = peek();
  if (!next) return std::unexpected(std::move(next.error()));
  // peek has consumed nothing of the value itself, so unexpected starts at the same byte and can
  // read the value again to describe it. The bool and number readers rely on this too.
  if (*next != Next::String) return std::unexpected(unexpected(expected));
  return parse_string();
}

Result<bool> TextReader::read_bool(std::string_view expected) {
  auto next = peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != Next::Bool) return std::unexpected(unexpected(expected));
  const bool value = current() == 't';
  if (auto ok = parse_literal(value ? "true" : "false"); !ok) return std::unexpected(std::move(ok.error()));
  return value;
}

Result<Number> TextReader::read_number(std::string_view expected) {
  auto next = peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != Next::Number) return std::unexpected(unexpected(expected));
  return parse_number();
}

Result<void> TextReader::enter(char open, std::string_view expected) {
  auto next = peek();
  if (!next) return std::unexpected(std::move(next.error()));
  // peek reports the end of the text as a kind and not as an error, so at_end has to be tested
  // before current reads a byte.
  if (at_end() || current() != open) return std::unexpected(unexpected(expected));
  // first_ has one entry per open container, so its size is the current depth. With 126 open the
  // next one passes (127 < 128); with 127 open it is refused. The bracket is not consumed yet, so
  // the error points at it. This bound also limits the recursion of skip_value and read_document.
  if (first_.size() + 1 >= static_cast<std::size_t>(kDepthLimit)) {
    return std::unexpected(syntax_error("recursion limit exceeded"));
  }
  ++pos_;
  first_.push_back(true);
  return {};
}

Result<void> TextReader::begin_array(std::string_view expected) { return enter('[', expected); }

// Handles the separator only: the element itself is left to the caller, and a closing bracket is
// left for end_array. For "[1,2]" the first call sees `1` and clears the flag, the second consumes
// the comma, the third sees `]` and gives false.
Result<bool> TextReader::more_elements() {
  skip_whitespace();
  if (at_end()) return std::unexpected(syntax_error("EOF while parsing a list"));
  if (current() == ']') return false;
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (current() != ',') return std::unexpected(syntax_error("expected `,` or `]`"));
  ++pos_;
  skip_whitespace();
  // After a comma an element is required, so "[1,]" fails here. If the text ends instead, true is
  // returned and the read of the element reports the end.
  if (!at_end() && current() == ']') return std::unexpected(syntax_error("trailing comma"));
  return true;
}

Result<void> TextReader::end_array() {
  skip_whitespace();
  if (at_end()) return std::unexpected(syntax_error("EOF while parsing a list"));
  if (current() == ']') {
    ++pos_;
    // Removes the entry that enter pushed, so that the flag on top is again that of the enclosing
    // container. end_object does the same.
    first_.pop_back();
    return {};
  }
  // Reached when a caller stops early, such as one that takes two elements of "[1,2,3]": the comma
  // is consumed and the error points at the 3. If only the bracket follows the comma, as in
  // "[1,2,]", the text itself is malformed and that is reported instead.
  if (current() == ',' && !first_.back()) {
    // Elements beyond what the reader wanted.
    ++pos_;
    skip_whitespace();
    if (!at_end() && current() == ']') return std::unexpected(syntax_error("trailing comma"));
    return std::unexpected(syntax_error("trailing characters"));
  }
  return std::unexpected(syntax_error("expected `,` or `]`"));
}

Result<void> TextReader::begin_object(std::string_view expected) { return enter('{', expected); }

Result<std::optional<std::string>> TextReader::next_key() {
  skip_whitespace();
  if (at_end()) return std::unexpected(syntax_error("EOF while parsing an object"));
  if (current() == '}') return std::optional<std::string>();
  // A comma is due before each key but the first. Unlike more_elements, this also checks for the
  // end of the text after the comma, because current is read right below to find the quote.
  if (!first_.back()) {
    if (current() != ',') return std::unexpected(syntax_error("expected `,` or `}`"));
    ++pos_;
    skip_whitespace();
    if (at_end()) return std::unexpected(syntax_error("EOF while parsing an object"));
    if (current() == '}') return std::unexpected(syntax_error("trailing comma"));
  }
  first_.back() = false;
  if (current() != '"') return std::unexpected(syntax_error("key must be a string"));
  auto key = parse_string();
  if (!key) return std::unexpected(std::move(key.error()));
  // The colon is consumed by the next peek, so the caller has to read or skip the value before
  // asking for another key. Otherwise the colon is met where a comma or brace is expected.
  pending_colon_ = true;
  return std::optional<std::string>(std::move(*key));
}

Result<void> TextReader::end_object() {
  skip_whitespace();
  if (at_end()) return std::unexpected(syntax_error("EOF while parsing an object"));
  if (current() != '}') return std::unexpected(syntax_error("expected `,` or `}`"));
  ++pos_;
  first_.pop_back();
  return {};
}

Result<void> TextReader::skip_value() {
  auto next = peek();
  if (!next) return std::unexpected(std::move(next.error()));
  switch (*next) {
    case Next::Null: return parse_literal("null");
    case Next::Bool: return parse_literal(current() == 't' ? "true" : "false");
    case Next::Number: {
      auto number = parse_number();
      if (!number) return std::unexpected(std::move(number.error()));
      return {};
    }
    case Next::String: {
      auto text = parse_string();
      if (!text) return std::unexpected(std::move(text.error()));
      secure_wipe(*text);  // skipped unread, it may still be a secret
      return {};
    }
    case Next::Array: {
      // peek has already seen the bracket, so the empty `expected` cannot end up in a message. The
      // same holds for the other empty texts passed in skip_value and read_document.
      if (auto ok = begin_array(""); !ok) return ok;
      while (true) {
        auto more = more_elements();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (auto ok = skip_value(); !ok) return ok;
      }
      return end_array();
    }
    case Next::Object: {
      if (auto ok = begin_object(""); !ok) return ok;
      while (true) {
        auto key = next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        if (auto ok = skip_value(); !ok) return ok;
      }
      return end_object();
    }
    case Next::Invalid: break;
  }
  // Only Invalid gets here, and for that kind unexpected gives a syntax error and ignores
  // `expected`.
  return std::unexpected(unexpected(""));
}

Result<Document> TextReader::read_document() {
  auto next = peek();
  if (!next) return std::unexpected(std::move(next.error()));
  switch (*next) {
    case Next::Null:
      if (auto ok = parse_literal("null"); !ok) return std::unexpected(std::move(ok.error()));
      return Document(nullptr);
    case Next::Bool: {
      auto value = read_bool("");
      if (!value) return std::unexpected(std::move(value.error()));
      return Document(*value);
    }
    case Next::Number: {
      auto number = parse_number();
      if (!number) return std::unexpected(std::move(number.error()));
      switch (number->kind) {
        // Each kind builds the document from its own field, so the document keeps the unsigned,
        // signed or float type that document_number and describe later tell apart.
        case Number::Kind::Unsigned: return Document(number->u);
        case Number::Kind::Signed: return Document(number->i);
        case Number::Kind::Float: return Document(number->f);
      }
      break;
    }
    case Next::String: {
      auto text = parse_string();
      if (!text) return std::unexpected(std::move(text.error()));
      return Document(std::move(*text));
    }
    case Next::Array: {
      if (auto ok = begin_array(""); !ok) return std::unexpected(std::move(ok.error()));
      Document array = Document::array();
      while (true) {
        auto more = more_elements();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto element = read_document();
        if (!element) return element;
        array.push_back(std::move(*element));
      }
      if (auto ok = end_array(); !ok) return std::unexpected(std::move(ok.error()));
      return array;
    }
    case Next::Object: {
      if (auto ok = begin_object(""); !ok) return std::unexpected(std::move(ok.error()));
      Document object = Document::object();
      while (true) {
        auto key = next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        auto value = read_document();
        if (!value) return value;
        // Assigning through operator[] replaces an earlier value of the same key: {"a":1,"a":2}
        // gives a = 2. read_members uses a vector instead, and there both pairs survive.
        object[std::move(**key)] = std::move(*value);
      }
      if (auto ok = end_object(); !ok) return std::unexpected(std::move(ok.error()));
      return object;
    }
    case Next::Invalid: break;
  }
  return std::unexpected(unexpected(""));
}

Result<std::vector<std::pair<std::string, Document>>> TextReader::read_members(std::string_view expected) {
  // `expected` describes the outer object only. Member values may be of any kind, and nested
  // objects go through read_document, where repeated keys collapse.
  if (auto ok = begin_object(expected); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<std::pair<std::string, Document>> members;
  while (true) {
    auto key = next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    auto value = read_document();
    if (!value) return std::unexpected(std::move(value.error()));
    members.emplace_back(std::move(**key), std::move(*value));
  }
  if (auto ok = end_object(); !ok) return std::unexpected(std::move(ok.error()));
  return members;
}

Result<void> TextReader::finish() {
  skip_whitespace();
  if (!at_end()) return std::unexpected(syntax_error("trailing characters"));
  return {};
}

// Does not look past the word. In "nullx" the null is accepted, and the x is refused by whatever
// is read next, for example finish with "trailing characters".
Result<void> TextReader::parse_literal(std::string_view word) {
  for (char c : word) {
    if (at_end()) return std::unexpected(syntax_error("EOF while parsing a value"));
    if (current() != c) return std::unexpected(syntax_error("invalid literal"));
    ++pos_;
  }
  return {};
}

Result<unsigned> TextReader::parse_hex4() {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return std::unexpected(syntax_error("EOF while parsing a string"));
    const char c = current();
    unsigned digit;
    if (is_digit(c)) {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::unexpected(syntax_error("invalid escape"));
    }
    // Four digits give at most 0xFFFF, so the value cannot overflow: "20ac" builds up as 2, 0x20,
    // 0x20A, 0x20AC.
    value = value * 16 + digit;
    ++pos_;
  }
  return value;
}

// Expects pos_ on the byte after the backslash and leaves it past the whole escape. The one-letter
// escapes share the step at the end, while `u` returns early because parse_hex4 has already moved
// past its digits.
Result<void> TextReader::parse_escape(std::string& out) {
  if (at_end()) return std::unexpected(syntax_error("EOF while parsing a string"));
  const char c = current();
  switch (c) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': {
      ++pos_;
      auto unit = parse_hex4();
      if (!unit) return std::unexpected(std::move(unit.error()));
      char32_t code = *unit;
      if (code >= 0xDC00 && code <= 0xDFFF) return std::unexpected(error_at("lone surrogate in hex escape", pos_));
      if (code >= 0xD800 && code <= 0xDBFF) {
        // substr shortens its result at the end of the text, so a high surrogate with fewer than
        // two bytes behind it simply compares unequal.
        if (text_.substr(pos_, 2) != "\\u") return std::unexpected(error_at("lone surrogate in hex escape", pos_));
        pos_ += 2;
        auto low = parse_hex4();
        if (!low) return std::unexpected(std::move(low.error()));
        if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(error_at("lone surrogate in hex escape", pos_));
        code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
      }
      append_utf8(out, code);
      return {};
    }
    default: return std::unexpected(syntax_error("invalid escape"));
  }
  ++pos_;
  return {};
}

Result<std::string> TextReader::parse_string() {
  ++pos_;  // the opening quote
  // Room for the whole string at once (escapes only shorten it): a string
  // grown as it is read would leave copies of its start in freed blocks.
  std::size_t end = pos_;
  // Looks for the closing quote without decoding. A quote closes the string when an even number of
  // backslashes stands before it: in `a\"b"` the first quote has one and is stepped over, while in
  // `a\\"` the two form an escaped backslash and the quote closes. With no closing quote the rest
  // of the text is the bound, and the loop below reports the error.
  for (;;) {
    const std::size_t quote = text_.find('"', end);
    if (quote == std::string_view::npos) {
      end = text_.size();
      break;
    }
    std::size_t slashes = 0;
    while (quote - slashes > pos_ && text_[quote - slashes - 1] == '\\') ++slashes;
    end = quote;
    if (slashes % 2 == 0) break;
    ++end;
  }
  std::string out;
  out.reserve(end - pos_);
  while (true) {
    // Copy a run of plain bytes at once.
    std::size_t run = pos_;
    while (run < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[run]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++run;
    }
    out.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (at_end()) return std::unexpected(syntax_error("EOF while parsing a string"));
    const auto b = static_cast<unsigned char>(current());
    if (b == '"') {
      ++pos_;
      return out;
    }
    if (b == '\\') {
      ++pos_;
      if (auto ok = parse_escape(out); !ok) return std::unexpected(std::move(ok.error()));
    } else if (b < 0x20) {
      return std::unexpected(syntax_error("control character (\\u0000-\\u001F) found while parsing a string"));
    } else {
      std::size_t at = pos_;
      // The check works on a copy of the offset, so on failure pos_ still stands on the first byte
      // of the bad sequence and the error points there.
      if (!next_utf8_char(text_, at)) return std::unexpected(syntax_error("invalid UTF-8 in string"));
      out.append(text_.substr(pos_, at - pos_));
      pos_ = at;
    }
  }
}

// Checks the grammar by hand first, since std::from_chars is looser and would accept leading
// zeros, for example. Conversion then tries an integer and falls back to a double.
Result<Number> TextReader::parse_number() {
  const std::size_t start = pos_;
  const bool negative = current() == '-';
  if (negative) ++pos_;
  const auto digits = [&]() -> Result<void> {
    if (at_end()) return std::unexpected(syntax_error("EOF while parsing a value"));
    if (!is_digit(current())) return std::unexpected(syntax_error("invalid number"));
    while (!at_end() && is_digit(current())) ++pos_;
    return {};
  };
  if (at_end()) return std::unexpected(syntax_error("EOF while parsing a value"));
  // A leading zero must stand alone: "0", "0.5" and "0e1" pass, "01" is refused.
  if (current() == '0') {
    ++pos_;
    if (!at_end() && is_digit(current())) return std::unexpected(syntax_error("invalid number"));
  } else if (auto ok = digits(); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const std::size_t integer_end = pos_;
  bool is_float = false;
  long exponent = 0;
  std::optional<std::size_t> fraction_start;
  std::size_t fraction_end = pos_;
  if (!at_end() && current() == '.') {
    ++pos_;
    is_float = true;
    fraction_start = pos_;
    if (auto ok = digits(); !ok) return std::unexpected(std::move(ok.error()));
    fraction_end = pos_;
  }
  if (!at_end() && (current() == 'e' || current() == 'E')) {
    ++pos_;
    is_float = true;
    bool exponent_negative = false;
    if (!at_end() && (current() == '+' || current() == '-')) exponent_negative = current() == '-', ++pos_;
    const std::size_t exponent_start = pos_;
    if (auto ok = digits(); !ok) return std::unexpected(std::move(ok.error()));
    // Stops adding digits once the value reaches 100000, so it stays below a million and cannot
    // overflow a 32-bit long. The value is used only to tell overflow from underflow; from_chars
    // reads the exponent from the token itself.
    for (std::size_t i = exponent_start; i < pos_ && exponent < 100000; ++i) exponent = exponent * 10 + (text_[i] - '0');
    if (exponent_negative) exponent = -exponent;
  }
  const std::string_view token = text_.substr(start, pos_ - start);
  Number number;
  if (!is_float) {
    const std::string_view magnitude_text = text_.substr(start + negative, integer_end - start - negative);
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(magnitude_text.data(), magnitude_text.data() + magnitude_text.size(), magnitude);
    if (ec == std::errc()) {
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (!negative) {
        number.kind = Number::Kind::Unsigned;
        number.u = magnitude;
        return number;
      }
      // "-0" is left to the float path, where it keeps its sign as -0.0. A magnitude of 2^63 is
      // allowed but cannot be negated as an int64, as its positive form does not fit, so the
      // minimum is given directly.
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        number.kind = Number::Kind::Signed;
        number.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(magnitude);
        return number;
      }
    }
  }
  // Besides fractions and exponents this takes integers that fit neither 64-bit type, such as
  // 18446744073709551616, which loses precision but is not refused.
  number.kind = Number::Kind::Float;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), number.f);
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal magnitude of the
    // first significant digit, in the integer part or the fraction.
    const std::string_view integer = text_.substr(start + negative, integer_end - start - negative);
    const std::size_t leading = integer.find_first_not_of('0');
    std::optional<long> magnitude;
    if (leading != std::string_view::npos) {
      magnitude = static_cast<long>(integer.size() - leading);
    } else if (fraction_start) {
      const std::string_view fraction = text_.substr(*fraction_start, fraction_end - *fraction_start);
      const std::size_t first = fraction.find_first_not_of('0');
      if (first != std::string_view::npos) magnitude = -static_cast<long>(first);
    }
    // "1e400" has magnitude 1, and 400 + 1 > 0 means overflow, which is an error. "0.001e-400" has
    // two zeros before its first digit, so the sum is -402: underflow, which reads as zero with
    // its sign kept.
    if (magnitude && exponent + *magnitude > 0) return std::unexpected(error_at("number out of range", pos_));
    number.f = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return std::unexpected(error_at("invalid number", pos_));
  }
  return number;
}

// ---- Writer ----

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t run = at;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(text.substr(at, run - at));
    at = run;
    if (at == text.size()) break;
    const auto b = static_cast<unsigned char>(text[at]);
    if (b >= 0x80) {
      const std::size_t start = at;
      if (next_utf8_char(text, at)) {
        out.append(text.substr(start, at - start));
      } else {
        out += "\xEF\xBF\xBD";
        // Steps over exactly one byte whatever next_utf8_char did to `at`, so a valid character
        // right after a bad byte is kept: bytes FF 61 become U+FFFD and `a`.
        at = start + 1;
      }
      continue;
    }
    ++at;
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += static_cast<char>(b);
        }
    }
  }
  out += '"';
}

Writer::Writer(std::string buffer, Growth growth, Layout layout)
    : layout_(layout), growth_(growth), out_(std::move(buffer)) {
  // The old content has to be wiped before clear, because the new text may be shorter and would
  // leave its tail in the reused memory.
  if (growth_ == Growth::Wiping) secure_wipe(out_);
  out_.clear();
}

// When wiping, each append must be preceded by a call with an upper bound of its size. Otherwise
// std::string would grow by itself and free the old block unwiped. With Plain growth this does
// nothing and the string manages its own memory.
void Writer::reserve_room(std::size_t more) {
  if (growth_ != Growth::Wiping || out_.capacity() - out_.size() >= more) return;
  std::string larger;
  // Doubling keeps the number of copies low for many small appends: at capacity 100 with 90 used,
  // asking for 20 more reserves 200 and not 110.
  larger.reserve(std::max(out_.capacity() * 2, out_.size() + more));
  larger.append(out_);
  secure_wipe(out_);
  out_.swap(larger);
}

void Writer::newline_and_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Runs before each value and each key, and writes the comma and line break they need. A value
// right after its key needs neither, so it only clears the flag; the pair was counted when the key
// was written. At the top level there is no container and nothing to separate.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  // Room for a comma, a line feed and two spaces per open container, the most that the next two
  // lines can append.
  reserve_room(2 + counts_.size() * 2);
  if (counts_.back()++ > 0) out_ += ',';
  if (layout_ == Layout::Indented) newline_and_indent(counts_.size());
}

void Writer::open(char bracket) {
  before_value();
  reserve_room(1);
  out_ += bracket;
  // The count is pushed after before_value, which must still see the parent's entry to count this
  // container as its member.
  counts_.push_back(0);
}

// Needs a matching open, since it reads the last entry of counts_. The entry is popped before
// indenting, so the bracket lines up with the level that holds the container.
void Writer::close(char bracket) {
  const std::size_t count = counts_.back();
  counts_.pop_back();
  reserve_room(2 + counts_.size() * 2);
  // An empty container stays on one line, as [] or {}, even in the indented layout.
  if (count > 0 && layout_ == Layout::Indented) newline_and_indent(counts_.size());
  out_ += bracket;
}

void Writer::null() {
  before_value();
  reserve_room(4);
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  reserve_room(5);
  out_ += value ? "true" : "false";
}

void Writer::integer(std::int64_t value) {
  before_value();
  // Twenty bytes fit the longest values of both integer writers: -9223372036854775808 and
  // 18446744073709551615.
  reserve_room(20);
  out_ += std::to_string(value);
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  reserve_room(20);
  out_ += std::to_string(value);
}

void Writer::string(std::string_view value) {
  before_value();
  reserve_room(quoted_size_bound(value));
  append_quoted(out_, value);
}

void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }
void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }

void Writer::key(std::string_view key) {
  before_value();
  // The extra 2 bytes are for the separator, which is ": " at its longest.
  reserve_room(quoted_size_bound(key) + 2);
  append_quoted(out_, key);
  out_ += layout_ == Layout::Indented ? ": " : ":";
  after_key_ = true;
}

// Goes through the same public methods a caller would use, so separators, indentation and escapes
// match text written by hand, and a document can be written as one element or member of a larger
// text.
void Writer::document(const Document& value) {
  switch (value.type()) {
    case Document::value_t::null: null(); break;
    case Document::value_t::boolean: boolean(value.get<bool>()); break;
    case Document::value_t::number_unsigned: unsigned_integer(value.get<std::uint64_t>()); break;
    case Document::value_t::number_integer: integer(value.get<std::int64_t>()); break;
    case Document::value_t::string: string(value.get_ref<const std::string&>()); break;
    case Document::value_t::array:
      begin_array();
      for (const auto& element : value) document(element);
      end_array();
      break;
    case Document::value_t::object:
      begin_object();
      for (const auto& [k, v] : value.items()) {
        key(k);
        document(v);
      }
      end_object();
      break;
    // Floats arrive here and are formatted by the library. before_value has to be called directly,
    // as no typed method does it for them.
    default: {
      before_value();
      const std::string text = value.dump();
      reserve_room(text.size());
      out_ += text;
    }
  }
}

std::string text_member(const Document& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<Document> parse_document(std::string_view text) {
  TextReader reader(text);
  auto document = reader.read_document();
  if (!document) return document;
  // read_document stops after one value, so without this check "1 2" would be accepted as 1.
  if (auto ok = reader.finish(); !ok) return std::unexpected(std::move(ok.error()));
  return document;
}

std::string dump_document(const Document& value) {
  // The arguments ask for compact text with non-ASCII characters left unescaped. The replace
  // handler matters because the library's default one throws on invalid UTF-8.
  return value.dump(-1, ' ', false, Document::error_handler_t::replace);
}

}  // namespace vor::json
