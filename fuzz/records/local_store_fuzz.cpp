/*
 * Feeds arbitrary text to the local store reader and compares an accepted record's counts with a
 * plain JSON parse of the same text.
 */
#include "records/records.h"
#include "text_record_checks.h"

// Every conversation and every message of an accepted store was kept.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = vor::fuzz::check_text_record(data, size, vor::local_store_from_json, vor::local_store_to_json);
  if (!document) return 0;
  // The round-trip check returns only the JSON document, so the record is read a second time from
  // the same text.
  auto store = vor::local_store_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto* conversations = vor::fuzz::member(*document, "conversations", 2);
  vor::fuzz::check(conversations && conversations->size() == store->conversations.size());
  for (const auto& [id, conversation] : store->conversations) {
    const auto* messages = vor::fuzz::member(conversations->at(id), "messages", 3);
    vor::fuzz::check(messages && messages->size() == conversation.messages.size());
  }
  return 0;
}
