/*
 * Turns base64 text into bytes, and reads unsigned counts that have an inclusive upper limit.
 * Counts come either from streaming text or from a parsed document; both paths take an integer
 * first, then share one range check, and assign the output only after it passes, so a failed read
 * leaves the caller's value as it was.
 */
#include "records/json_forms.h"

#include "base/base64.h"

namespace vor {
namespace {

Result<std::uint64_t> within_exact_range(std::uint64_t value) {
  if (value <= ExactCountCodec::max) return value;
  return std::unexpected(json::invalid_value(json::describe(json::Number{json::Number::Kind::Unsigned, value, 0, 0}),
                                             ExactCountCodec::expected));
}

}  // namespace

Result<Bytes> Base64Form::parse(std::string_view text) { return decode_base64(text); }

Result<void> ExactCountCodec::read(json::TextReader& reader, std::uint64_t& out) {
  auto value = reader.read_integer<std::uint64_t>(expected);
  if (!value) return std::unexpected(std::move(value.error()));
  auto checked = within_exact_range(*value);
  // The shared range check knows no position in the text, so the reader adds it to the error here;
  // the document overload has none to add.
  if (!checked) return std::unexpected(reader.locate(std::move(checked.error())));
  out = *checked;
  return {};
}

Result<void> ExactCountCodec::read(const json::Document& document, std::uint64_t& out) {
  auto number = json::document_number(document);
  if (!number) return std::unexpected(json::invalid_type(json::describe(document), expected));
  auto value = json::integer_from<std::uint64_t>(*number, expected);
  if (!value) return std::unexpected(std::move(value.error()));
  auto checked = within_exact_range(*value);
  if (!checked) return std::unexpected(std::move(checked.error()));
  out = *checked;
  return {};
}

}  // namespace vor
