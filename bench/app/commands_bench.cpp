// The commands that run on the main loop, on a store of 100,000 messages
// (ten conversations of 10,000): `conversations`, `messages` of one
// conversation and `search_messages`, each through the dispatcher and, as
// the reference in the same run, as the direct messenger call; the aim is
// under 50 ms each, since the main loop waits for them. Then the
// dispatcher's own cost on `send_message` (argument reading, the checks, the
// pool hand-offs), against the test server through a real WireGuard tunnel,
// over the direct send; the aim is under 1 ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "command_driver.h"
#include "core/messenger/messenger.h"
#include "offline_store.h"
#include "peers.h"
#include "platform/data_protection/data_protection.h"
#include "profile/profile.h"
#include "records/interface.h"

namespace vor::app {
namespace {

namespace fs = std::filesystem;

constexpr int kConversations = 10;
constexpr int kPerConversation = 10'000;
const std::string kMessagesArgs = R"({"conversation":"c0"})";
const std::string kSearchArgs = R"({"query":"Quarterly PLAN 77"})";

// The store, opened once for the whole run in a driver's session slot.
struct LargeStore {
  fs::path dir;
  std::shared_ptr<platform::MasterKeyStore> keys;
  std::shared_ptr<core::Messenger> messenger;
  test::CommandDriver driver;

  LargeStore() {
    dir = fs::temp_directory_path() / ("commands-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "profile");
    keys = platform::key_file_store(dir / "master.key");
    (void)keys->master_key(true);
    LocalStore store{"u1:d1", 1, {}};
    std::int64_t seq = 0;
    for (int c = 0; c < kConversations; ++c) {
      auto& conversation = store.conversations["c" + std::to_string(c)];
      conversation.info = ConversationInfo{};
      conversation.info->id = "c" + std::to_string(c);
      conversation.info->kind = "group";
      for (int i = 0; i < kPerConversation; ++i) conversation.messages.push_back(testing::filler_message(++seq));
      conversation.processed_seq = seq;
    }
    const std::string text = local_store_to_json(store);
    (void)profile::write_secret_file(dir / "profile" / profile::kLocalStoreFile, as_bytes(text), *keys);
    messenger = *core::open_messenger(testing::offline_connection(), dir / "profile", {keys});
    driver.core().session.set(messenger);
  }
  ~LargeStore() {
    driver.core().session.set(nullptr);
    messenger.reset();
    fs::remove_all(dir);
  }
};

LargeStore& large_store() {
  static LargeStore store;
  return store;
}

void Call(benchmark::State& state, const char* command, const std::string& args) {
  auto& store = large_store();
  for (auto _ : state) {
    auto reply = store.driver.call(command, args);
    if (!reply.ok) state.SkipWithError(reply.error().c_str());
    benchmark::DoNotOptimize(reply);
  }
}

void ConversationsCommand(benchmark::State& state) { Call(state, "conversations", ""); }
void MessagesCommand(benchmark::State& state) { Call(state, "messages", kMessagesArgs); }
void SearchMessagesCommand(benchmark::State& state) { Call(state, "search_messages", kSearchArgs); }

// The same work as the messenger and the answer's JSON text, without the
// dispatcher.
void ConversationsDirect(benchmark::State& state) {
  auto& m = *large_store().messenger;
  for (auto _ : state) benchmark::DoNotOptimize(interface_json(m.conversation_summaries()));
}
void MessagesDirect(benchmark::State& state) {
  auto& m = *large_store().messenger;
  for (auto _ : state) benchmark::DoNotOptimize(interface_json(m.conversation_message_list("c0")));
}
void SearchMessagesDirect(benchmark::State& state) {
  auto& m = *large_store().messenger;
  for (auto _ : state) benchmark::DoNotOptimize(interface_json(m.search_local_messages("Quarterly PLAN 77", 50)));
}

// Alice and Bob of the test server, Alice's session in a driver.
struct Signed {
  std::unique_ptr<testing::PeerPair> pair = testing::signed_in_pair();
  test::CommandDriver driver;
  std::string args;
  Signed() {
    driver.core().connection.set(pair->alice.link);
    driver.core().session.set(pair->alice.messenger);
    args = nlohmann::json{{"conversation", pair->conversation}, {"body", "a short reply"}}.dump();
  }
  ~Signed() {
    driver.core().session.set(nullptr);
    driver.core().connection.set(nullptr);
  }
};

Signed& signed_in() {
  static Signed pair;
  return pair;
}

void SendMessageCommand(benchmark::State& state) {
  auto& s = signed_in();
  for (auto _ : state) {
    auto reply = s.driver.call("send_message", s.args);
    if (!reply.ok) state.SkipWithError(reply.error().c_str());
  }
}

void SendMessageDirect(benchmark::State& state) {
  auto& s = signed_in();
  for (auto _ : state) {
    auto sent = s.pair->alice.messenger->send_text_message(s.pair->conversation, "a short reply", std::nullopt);
    if (!sent) state.SkipWithError(sent.error().to_string().c_str());
    benchmark::DoNotOptimize(interface_json(*sent));
  }
}

BENCHMARK(ConversationsCommand)->Unit(benchmark::kMillisecond);
BENCHMARK(ConversationsDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(MessagesCommand)->Unit(benchmark::kMillisecond);
BENCHMARK(MessagesDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(SearchMessagesCommand)->Unit(benchmark::kMillisecond);
BENCHMARK(SearchMessagesDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(SendMessageCommand)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(SendMessageDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace vor::app
