// Reading and writing a message-store sized document of declared records.
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/base.h"

namespace {

struct Message {
  std::string id;
  std::int64_t seq = 0;
  std::string sender;
  std::string body;
  std::int64_t sent_at = 0;
  bool mine = false;
  std::optional<std::int64_t> expires_at;
};

struct Store {
  std::int64_t version = 0;
  std::map<std::string, std::vector<Message>> conversations;
};

// The pointer parameter is unnamed and only picks this overload by its type; no Message is passed
// or read. Each field ties a JSON key to a member, so a member added to Message stays out of the
// text until it is listed here too.
constexpr auto json_record(const Message*) {
  using namespace vor::json;
  return record<Message>("struct Message", field("id", &Message::id), field("seq", &Message::seq),
                         field("sender", &Message::sender), field("body", &Message::body),
                         field("sent_at", &Message::sent_at), field("mine", &Message::mine),
                         field("expires_at", &Message::expires_at, omit_when_none));
}

constexpr auto json_record(const Store*) {
  using namespace vor::json;
  return record<Store>("struct Store", field("version", &Store::version), field("conversations", &Store::conversations));
}

// Builds the same 20 × 500 = 10,000 messages on each call, so the three benchmarks work on
// identical text. The quotes and the line break in the body force escaping, and \xC3\xA9 is one
// two-byte UTF-8 character.
Store sample_store() {
  Store store;
  for (int c = 0; c < 20; ++c) {
    auto& messages = store.conversations["conversation-" + std::to_string(c)];
    for (int m = 0; m < 500; ++m) {
      // The values are matched to Message's members by position: swapping seq and sent_at in the
      // struct would still compile and mix them up here.
      messages.push_back({"0123456789abcdef0123456789abcdef", m, "user-" + std::to_string(m % 7),
                          "Message text with \"quotes\", \xC3\xA9 and a line\nbreak " + std::to_string(m),
                          1700000000000 + m, m % 2 == 0, std::nullopt});
    }
  }
  return store;
}

void BM_WriteStore(benchmark::State& state) {
  const Store store = sample_store();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = vor::json::to_text(store);
    // The text is the same size in every iteration, so the last size times the iteration count
    // gives the total bytes.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteStore);

void BM_ReadStore(benchmark::State& state) {
  const std::string text = vor::json::to_text(sample_store());
  for (auto _ : state) {
    auto store = vor::json::from_text<Store>(text);
    benchmark::DoNotOptimize(store);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadStore);

void BM_ParseDocument(benchmark::State& state) {
  // The same input and byte count as BM_ReadStore, but parsed without naming Store, so the two
  // rates can be compared directly.
  const std::string text = vor::json::to_text(sample_store());
  for (auto _ : state) {
    auto document = vor::json::parse_document(text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDocument);

}  // namespace
