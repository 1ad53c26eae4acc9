// Costs of the messenger at 1k, 10k and 100k stored messages: saving (to the
// journal, and folded whole) and opening the protected store, receiving one real MLS message from a peer
// and a page of 200, merging a history backup of every stored message, a
// local search, and against the test server a whole send (encryption,
// post, store save) and a whole receiving round (sync, fetch, decryption,
// save) of a message from a ts-mls bot, both through a real WireGuard tunnel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <unistd.h>

#include "base/base64.h"
#include "net/net.h"

#include "core/history/history.h"
#include "core/messenger/messenger.h"
#include "profile/profile.h"
#include "platform/data_protection/data_protection.h"
#include "offline_store.h"
#include "test_client.h"

namespace vor::core {
namespace {

namespace fs = std::filesystem;

using testing::filler_message;
using testing::offline_connection;

struct Profile {
  fs::path dir;
  std::shared_ptr<platform::MasterKeyStore> keys;
  std::shared_ptr<Messenger> messenger;
  std::optional<MlsState> peer;

  explicit Profile(std::int64_t stored) {
    dir = fs::temp_directory_path() / ("messenger-bench-" + std::to_string(::getpid()) + "-" + std::to_string(stored));
    fs::remove_all(dir);
    fs::create_directories(dir / "profile");
    keys = platform::key_file_store(dir / "master.key");
    (void)keys->master_key(true);
    auto files = protected_secret_files(keys);
    auto ours = MlsState::load(dir / "profile" / profile::kMlsStateFile, "u1:d1", files);
    auto info = ours->create_group("c");
    peer.emplace(*MlsState::load(dir / "peer.secret", "u2:d2", files));
    auto joined = peer->external_join("c", *info);
    (void)ours->process_mls_message("c", joined->commit);
    (void)ours->save();

    LocalStore store{"u1:d1", 1, {}};
    auto& c = store.conversations["c"];
    c.info = ConversationInfo{};
    c.info->id = "c";
    c.info->kind = "group";
    c.info->members = {Member{"u1", "me", "Me", "member", 0, std::nullopt},
                       Member{"u2", "bob", "Bob", "member", 0, std::nullopt}};
    for (std::int64_t i = 1; i <= stored; ++i) c.messages.push_back(filler_message(i));
    c.processed_seq = stored;
    std::string text = local_store_to_json(store);
    (void)profile::write_secret_file(dir / "profile" / profile::kLocalStoreFile, as_bytes(text), *keys);
    messenger = *open_messenger(offline_connection(), dir / "profile", {keys});
  }
  ~Profile() { fs::remove_all(dir); }
};

// The whole store written into messages.secret, as at open and close.
void StoreFold(benchmark::State& state) {
  Profile p(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(p.messenger->fold_local_store());
}

// The part of a save that is the JSON text alone, to tell it from the
// encryption and the write.
void StoreSerialise(benchmark::State& state) {
  Profile p(state.range(0));
  LocalStore store = p.messenger->store_snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(local_store_to_json(store));
}

void StoreOpen(benchmark::State& state) {
  Profile p(state.range(0));
  for (auto _ : state) {
    auto opened = open_messenger(offline_connection(), p.dir / "profile", {p.keys});
    benchmark::DoNotOptimize(opened);
  }
}

// One received text message: decryption, checks, store update and the save
// that the synchronisation round does after it.
void ReceiveOne(benchmark::State& state) {
  Profile p(state.range(0));
  std::int64_t seq = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto sealed = p.peer->encrypt_application_message("c", as_bytes(R"({"type":"text","id":"x","body":"hello"})"));
    ServerMessage m{++seq, "message", "u2", "d2", sealed->commit};
    state.ResumeTiming();
    benchmark::DoNotOptimize(p.messenger->apply_page("c", {m}));
    benchmark::DoNotOptimize(p.messenger->save_local_store());
  }
}

// A page of 200 received text messages: each is checked against the stored
// ones for a duplicate before it is added.
void ReceivePage(benchmark::State& state) {
  Profile p(state.range(0));
  std::int64_t seq = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ServerMessage> page;
    for (int i = 0; i < 200; ++i) {
      auto sealed = p.peer->encrypt_application_message("c", as_bytes(R"({"type":"text","id":"x","body":"hello"})"));
      page.push_back(ServerMessage{++seq, "message", "u2", "d2", sealed->commit});
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(p.messenger->apply_page("c", page));
  }
}

// Merging a history backup that holds every stored message: each one is
// looked up among the stored ones.
void BackupMerge(benchmark::State& state) {
  Profile p(state.range(0));
  HistoryBackup backup;
  backup.conversations["c"] = p.messenger->store_snapshot().conversations.at("c").messages;
  const std::string text = history_backup_to_json(backup);
  for (auto _ : state) benchmark::DoNotOptimize(merge_history_backup(*p.messenger, as_bytes(text)));
}

void Search(benchmark::State& state) {
  Profile p(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(p.messenger->search_local_messages("Quarterly PLAN 77", 50));
}

// A signed-in client in a conversation with a bot on the test server behind
// a real WireGuard peer, its store holding `stored` earlier messages of that
// conversation.
struct ServerProfile {
  vor::testing::TunnelTestServer world;
  std::optional<vor::testing::TestClient> alice;
  std::optional<vor::testing::TestBot> carol;
  std::string conversation;

  explicit ServerProfile(std::int64_t stored) {
    alice.emplace(world, 0, "alice");
    carol.emplace(world.server(), "carol");
    conversation = vor::testing::make_team(*alice, {}, {&*carol});
    alice->sync();
    LocalStore store = (*alice)->store_snapshot();
    // Folded first: a journal left beside the file written here would extend
    // another file, and the open would move it aside.
    (*alice)->close();
    alice->close();
    auto& messages = store.conversations.at(conversation).messages;
    for (std::int64_t i = 1; i <= stored; ++i) messages.push_back(filler_message(-i));
    std::string text = local_store_to_json(store);
    (void)profile::write_secret_file(alice->profile() / profile::kLocalStoreFile, as_bytes(text), *alice->keys());
    alice->open();
  }
};

void SendOne(benchmark::State& state) {
  ServerProfile p(state.range(0));
  for (auto _ : state) {
    auto sent = (*p.alice)->send_text_message(p.conversation, "a short reply", std::nullopt);
    if (!sent) state.SkipWithError(sent.error().to_string().c_str());
  }
}

// send_text_message's local work (encryption, store, persistence): each
// iteration times a whole send and then a post of the same size on the same
// connection, and counts the difference. The two are reported as counters.
void SendLocalWork(benchmark::State& state) {
  ServerProfile p(state.range(0));
  Messenger& alice = *p.alice->operator->();
  const std::string path = net::api_path({"conversations", p.conversation, "messages"});
  const std::int64_t epoch = alice.store_snapshot().conversations.at(p.conversation).info->epoch;
  const json::Document body = {{"epoch", epoch}, {"expires_in", 0}, {"payload", encode_base64(Bytes(256, 7))}};
  double send_seconds = 0;
  double post_seconds = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto sent = alice.send_text_message(p.conversation, "a short reply", std::nullopt);
    const auto between = Clock::now();
    auto posted = net::api_post(*alice.link(), path, body);
    const auto end = Clock::now();
    if (!sent || !posted) {
      state.SkipWithError((sent ? posted.error() : sent.error()).to_string().c_str());
      break;
    }
    const double send = std::chrono::duration<double>(between - start).count();
    const double post = std::chrono::duration<double>(end - between).count();
    send_seconds += send;
    post_seconds += post;
    state.SetIterationTime(std::max(0.0, send - post));
  }
  state.counters["send_ms"] = benchmark::Counter(send_seconds * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["post_ms"] = benchmark::Counter(post_seconds * 1e3, benchmark::Counter::kAvgIterations);
}

void ReceiveRound(benchmark::State& state) {
  ServerProfile p(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    p.carol->send(p.conversation, {{"type", "text"}, {"body", "hello"}});
    state.ResumeTiming();
    auto round = (*p.alice)->sync_conversations(false);
    if (!round) state.SkipWithError(round.error().to_string().c_str());
  }
}

BENCHMARK(StoreFold)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(StoreSerialise)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(StoreOpen)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(ReceiveOne)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(ReceivePage)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
// A single iteration at 100k says little on a shared machine: five
// repetitions, their median and spread.
BENCHMARK(BackupMerge)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Search)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(SendOne)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(SendLocalWork)->Arg(1'000)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReceiveRound)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vor::core

BENCHMARK_MAIN();
