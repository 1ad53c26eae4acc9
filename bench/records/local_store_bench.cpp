// The local store is read when the messenger opens and written after every
// change: how long both take for a well-used store.
#include <benchmark/benchmark.h>

#include "records/records.h"

namespace {

// Everything here follows from the two counts and the loop indexes, with no clock or random input,
// so the write and read benchmarks work on the same store for the same arguments.
vor::LocalStore sample_store(int conversations, int messages) {
  vor::LocalStore store;
  store.owner = "user-1:device-1";
  store.version = 123456;
  for (int c = 0; c < conversations; ++c) {
    // operator[] creates the entry, and the reference lets the rest of the loop fill it in place.
    // The key repeats `info.id`.
    vor::LocalConversation& conversation = store.conversations["conversation-" + std::to_string(c)];
    vor::ConversationInfo info;
    info.id = "conversation-" + std::to_string(c);
    info.kind = "channel";
    info.name = "Channel " + std::to_string(c);
    // One member has the last field empty and the other has it set, so both forms of the optional
    // get written and read.
    info.members = {vor::Member{"user-1", "alice", "Alice", "owner", 10, std::nullopt},
                    vor::Member{"user-2", "bob", "Bob", "member", 8, "2024-06-01T10:00:00Z"}};
    info.in_group = true;
    conversation.info = info;
    // One past the last `seq`: 500 messages carry 0 to 499, and this is 500.
    conversation.processed_seq = messages;
    for (int m = 0; m < messages; ++m) {
      vor::ChatMessage message;
      message.id = "0123456789abcdef0123456789abcdef";
      message.seq = m;
      message.sender_user = m % 2 ? "user-1" : "user-2";
      message.sender_name = m % 2 ? "Alice" : "Bob";
      // The quotes and the line break must be escaped in JSON, so both directions pay for escaping
      // in each message.
      message.body = "A message of ordinary length, with \"quotes\" and a line break\nin it.";
      message.sent_at = 1718000000000 + m;
      message.mine = m % 2;
      message.kind = "text";
      message.verified = true;
      // Messages 0, 10, 20 and so on: 50 of 500 carry a reaction.
      if (m % 10 == 0) message.reactions = {vor::Reaction{"👍", {"user-1", "user-2"}}};
      conversation.messages.push_back(std::move(message));
    }
  }
  return store;
}

void BM_LocalStoreWrite(benchmark::State& state) {
  const vor::LocalStore store = sample_store(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = vor::local_store_to_json(store);
    // The store is const, so the last size stands for each iteration in the byte total below.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_LocalStoreRead(benchmark::State& state) {
  const std::string text =
      vor::local_store_to_json(sample_store(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  for (auto _ : state) {
    auto store = vor::local_store_from_json(text);
    if (!store) state.SkipWithError("store did not read");
    benchmark::DoNotOptimize(store);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// 20 conversations of 500 messages; 100 of 1000.
BENCHMARK(BM_LocalStoreWrite)->Args({20, 500})->Args({100, 1000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalStoreRead)->Args({20, 500})->Args({100, 1000})->Unit(benchmark::kMillisecond);

}  // namespace
