// Group operations at several group sizes. Groups are grown once per size
// and copied for each measured operation.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <unistd.h>

#include "core/mls_state/mls_state.h"
#include "mls/mls.h"
#include "platform/data_protection/data_protection.h"

using namespace vor;
using namespace vor::mls;

namespace {

constexpr std::uint64_t kNow = 1'800'000'000;

SignatureKey new_key() {
  crypto::KeyPair pair = generate_signature_key();
  return SignatureKey{std::move(pair.private_key), std::move(pair.public_key)};
}

Credential credential(const std::string& identity) {
  Credential c;
  c.identity = to_bytes(identity);
  return c;
}

// The creator's and the last joiner's view of a group of n members.
struct Fixture {
  SignatureKey creator_key = new_key();
  SignatureKey last_key;
  std::optional<Group> creator;
  std::optional<Group> last;
};

const Fixture& fixture(int members) {
  static std::map<int, Fixture> cache;
  auto it = cache.find(members);
  if (it != cache.end()) return it->second;
  Fixture& f = cache[members];
  f.creator = *Group::create(to_bytes("bench"), f.creator_key, credential("u:0"), kNow);
  for (int i = 1; i < members; ++i) {
    SignatureKey key = new_key();
    auto joined = Group::join_external(*f.creator->group_info(f.creator_key), key, credential("u:" + std::to_string(i)), false);
    if (!joined || !f.creator->process(joined->commit)) std::abort();
    if (i == members - 1) {
      f.last = std::move(joined->group);
      f.last_key = std::move(key);
    }
  }
  return f;
}

void CreateGroup(benchmark::State& state) {
  SignatureKey key = new_key();
  for (auto _ : state) benchmark::DoNotOptimize(Group::create(to_bytes("bench"), key, credential("u:0"), kNow));
}
BENCHMARK(CreateGroup);

void ExternalJoin(benchmark::State& state) {
  const Fixture& f = fixture(int(state.range(0)));
  Bytes info = *f.creator->group_info(f.creator_key);
  SignatureKey key = new_key();
  for (auto _ : state) benchmark::DoNotOptimize(Group::join_external(info, key, credential("u:new"), false));
}
BENCHMARK(ExternalJoin)->Arg(2)->Arg(10)->Arg(100);

void RemoveCommit(benchmark::State& state) {
  const Fixture& f = fixture(int(state.range(0)));
  for (auto _ : state) {
    Group g = *f.creator;
    benchmark::DoNotOptimize(g.commit_removal({LeafIndex{1}}, f.creator_key));
  }
}
BENCHMARK(RemoveCommit)->Arg(2)->Arg(10)->Arg(100);

void ProcessRemoveCommit(benchmark::State& state) {
  const Fixture& f = fixture(int(state.range(0)));
  Group sender = *f.creator;
  Bytes commit = *sender.commit_removal({LeafIndex{1}}, f.creator_key);
  for (auto _ : state) {
    Group g = *f.last;
    if (!g.process(commit)) std::abort();
  }
}
BENCHMARK(ProcessRemoveCommit)->Arg(2)->Arg(10)->Arg(100);

void ProtectUnprotect1KiB(benchmark::State& state) {
  const Fixture& f = fixture(int(state.range(0)));
  Group sender = *f.creator, receiver = *f.last;
  Bytes data(1024, 0x5a);
  for (auto _ : state) {
    auto message = sender.protect(data, f.creator_key);
    if (!message || !receiver.process(*message)) std::abort();
  }
}
BENCHMARK(ProtectUnprotect1KiB)->Arg(2)->Arg(10)->Arg(100);

void SaveMlsSecret(benchmark::State& state) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("mls-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto files = core::protected_secret_files(platform::key_file_store(dir / "master.key"));
  auto mls = core::MlsState::load(dir / "mls.secret", "u:0", files);
  if (!mls) std::abort();
  for (int i = 0; i < state.range(0); ++i)
    if (!mls->create_group("conv-" + std::to_string(i))) std::abort();
  for (auto _ : state)
    if (!mls->save()) std::abort();
  state.counters["bytes"] = double(fs::file_size(dir / "mls.secret"));
  fs::remove_all(dir);
}
// By the number of conversations held.
BENCHMARK(SaveMlsSecret)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
