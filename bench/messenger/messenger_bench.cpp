// Costs of the messenger's local work at 1k, 10k and 100k stored messages:
// saving and opening the protected store, receiving one page of real MLS
// messages from a peer, a local search, and the encryption side of a send.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "core/device_files/device_files.h"
#include "core/messenger/messenger.h"
#include "platform/data_protection/data_protection.h"

namespace vor::core {
namespace {

namespace fs = std::filesystem;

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
    auto ours = MlsState::load(dir / "profile" / kMlsStateFile, "u1:d1", files);
    auto info = ours->create_group("c");
    peer.emplace(*MlsState::load(dir / "peer.secret", "u2:d2", files));
    auto joined = peer->external_join("c", *info);
    (void)ours->process_mls_message("c", joined->commit);

    LocalStore store{"u1:d1", 1, {}};
    auto& c = store.conversations["c"];
    c.info = ConversationInfo{};
    c.info->id = "c";
    c.info->kind = "group";
    c.info->members = {Member{"u1", "me", "Me", "member", 0, std::nullopt},
                       Member{"u2", "bob", "Bob", "member", 0, std::nullopt}};
    for (std::int64_t i = 1; i <= stored; ++i) {
      ChatMessage m;
      m.id = "m" + std::to_string(i);
      m.seq = i;
      m.sender_user = i % 2 ? "u1" : "u2";
      m.sender_name = i % 2 ? "Me" : "Bob";
      m.body = "message number " + std::to_string(i) + " about the quarterly figures and the plan";
      m.kind = "text";
      m.sent_at = 1'700'000'000'000 + i;
      c.messages.push_back(std::move(m));
    }
    c.processed_seq = stored;
    std::string text = local_store_to_json(store);
    (void)write_secret_file(dir / "profile" / kLocalStoreFile, as_bytes(text), *keys);
    messenger = *open_messenger(
        {std::make_shared<net::ServerLink>("https://vor.test:1/v1", nullptr, nullptr), "u1", "d1"}, dir / "profile",
        {keys});
  }
  ~Profile() { fs::remove_all(dir); }
};

void StoreSave(benchmark::State& state) {
  Profile p(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(p.messenger->save_local_store());
}

void StoreOpen(benchmark::State& state) {
  Profile p(state.range(0));
  for (auto _ : state) {
    auto opened = open_messenger(
        {std::make_shared<net::ServerLink>("https://vor.test:1/v1", nullptr, nullptr), "u1", "d1"}, p.dir / "profile",
        {p.keys});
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

void Search(benchmark::State& state) {
  Profile p(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(p.messenger->search_local_messages("Quarterly PLAN 77", 50));
}

BENCHMARK(StoreSave)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(StoreOpen)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(ReceiveOne)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(Search)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vor::core

BENCHMARK_MAIN();
