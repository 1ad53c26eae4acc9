#include "records/records.h"
#include "text_record_checks.h"

namespace {

// A sync answer has no written form of its own: it writes as its conversations.
std::string write_sync_answer(const vor::SyncAnswer& answer) {
  std::string out = "{\"version\":" + std::to_string(answer.version) + ",\"conversations\":[";
  for (std::size_t i = 0; i < answer.conversations.size(); ++i) {
    if (i) out += ",";
    vor::append_json(out, answer.conversations[i]);
  }
  out += "],\"left\":[";
  for (std::size_t i = 0; i < answer.left.size(); ++i) {
    if (i) out += ",";
    out += vor::json::dump_document(answer.left[i]);
  }
  return out + "]}";
}

}  // namespace

// Every conversation and member of an accepted answer was kept.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = vor::fuzz::check_text_record(data, size, vor::sync_answer_from_json, write_sync_answer);
  if (!document) return 0;
  auto answer = vor::sync_answer_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto* conversations = vor::fuzz::member(*document, "conversations", 1);
  vor::fuzz::check(conversations && conversations->size() == answer->conversations.size());
  for (std::size_t i = 0; i < answer->conversations.size(); ++i) {
    const auto* members = vor::fuzz::member((*conversations)[i], "members", 7);
    vor::fuzz::check(members && members->size() == answer->conversations[i].members.size());
  }
  return 0;
}
