// Reads any text as a document and as a declared record, writes what was
// read, reads that again and checks both reads agree; the writer's output
// must always read back. Strict Base64 has one text per byte string, so a
// text that decodes must be exactly what encoding gives back.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/base.h"

namespace {

struct Entry {
  std::string id;
  std::int64_t seq = 0;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  std::vector<std::uint8_t> bytes;
  std::map<std::string, std::string> tags;
  std::vector<Entry> children;
  bool flag = false;
  bool operator==(const Entry&) const = default;
};

constexpr auto json_record(const Entry*) {
  using namespace vor::json;
  return record<Entry>("struct Entry", field("id", &Entry::id), field("seq", &Entry::seq, defaulted),
                       field("count", &Entry::count, defaulted), field("note", &Entry::note, omit_when_none),
                       field("bytes", &Entry::bytes, defaulted, omit_when_empty), field("tags", &Entry::tags, defaulted),
                       field("children", &Entry::children, defaulted), field("flag", &Entry::flag, defaulted));
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace vor::json;

  if (auto document = parse_document(text)) {
    for (auto layout : {Writer::Layout::Compact, Writer::Layout::Indented}) {
      Writer writer(layout);
      writer.document(*document);
      auto again = parse_document(writer.text());
      check(again.has_value() && *again == *document);
    }
  }

  if (auto entry = from_text<Entry>(text)) {
    const std::string compact = to_text(*entry);
    auto again = from_text<Entry>(compact);
    check(again.has_value() && *again == *entry);
    check(to_text(*again) == compact);
    auto indented = from_text<Entry>(to_indented_text(*entry));
    check(indented.has_value() && *indented == *entry);
    auto via_document = from_document<Entry>(*parse_document(compact));
    check(via_document.has_value() && *via_document == *entry);
  }
  if (auto bytes = vor::decode_base64(text)) check(vor::encode_base64(*bytes) == text);
  if (auto bytes = vor::decode_base64url_strict(text)) check(vor::encode_base64url(*bytes) == text);
  return 0;
}
