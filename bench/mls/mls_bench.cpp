// Group operations at 2, 10, 100 and 1000 members, then the same operations
// with ts-mls (a Node process started here) and the ratios of its times to
// ours. Large groups are built once, directly, and copied for each operation.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>
#include <unistd.h>

#include "core/mls_state/mls_state.h"
#include "large_group.h"
#include "platform/data_protection/data_protection.h"

using namespace vor;
using namespace vor::mls;

namespace {

namespace fs = std::filesystem;
const std::uint64_t kNow = std::uint64_t(std::time(nullptr));

const bench::LargeGroup& group(std::int64_t members) {
  static std::map<std::int64_t, bench::LargeGroup> cache;
  auto it = cache.find(members);
  if (it == cache.end()) it = cache.emplace(members, bench::build_large_group(std::uint32_t(members), kNow)).first;
  return it->second;
}

Credential credential(const std::string& identity) {
  Credential c;
  c.identity = to_bytes(identity);
  return c;
}

template <class T>
T must(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Our nanoseconds per operation by name and group size, for the ratios.
std::map<std::pair<std::string, std::int64_t>, double> ours;

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Times `op` alone, outside whatever setup each iteration needs; its thread
// CPU time too (`cpu_us`), steadier than the wall time on a busy machine.
template <class Setup, class Op>
void timed(benchmark::State& state, const std::string& name, Setup setup, Op op) {
  double total = 0, cpu = 0;
  for (auto _ : state) {
    auto input = setup();
    double cpu_start = thread_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    op(input);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += thread_cpu_seconds() - cpu_start;
    state.SetIterationTime(seconds);
    total += seconds;
  }
  ours[{name, state.range(0)}] = total * 1e9 / double(state.iterations());
  state.counters["cpu_us"] = cpu * 1e6 / double(state.iterations());
}

void CreateGroup(benchmark::State& state) {
  SignatureKey key = SignatureKey::generate();
  timed(state, "create", [] { return 0; },
        [&](int) { benchmark::DoNotOptimize(must(Group::create(to_bytes("bench"), key, credential("u0:d"), kNow))); });
}

void ExternalJoin(benchmark::State& state) {
  const bench::LargeGroup& g = group(state.range(0));
  Bytes info = must(g.first.group_info(g.keys[0]));
  SignatureKey key = SignatureKey::generate();
  timed(state, "join", [] { return 0; },
        [&](int) { benchmark::DoNotOptimize(must(Group::join_external(info, key, credential("new:d"), false))); });
}

void RemoveCommit(benchmark::State& state) {
  const bench::LargeGroup& g = group(state.range(0));
  timed(state, "commit", [&] { return g.first; },
        [&](Group& sender) { benchmark::DoNotOptimize(must(sender.commit_removal({LeafIndex{1}}, g.keys[0]))); });
}

// At 2 members the only receiver is the removed member itself.
void ProcessRemoveCommit(benchmark::State& state) {
  const bench::LargeGroup& g = group(state.range(0));
  Group sender = g.first;
  Bytes commit = must(sender.commit_removal({LeafIndex{1}}, g.keys[0]));
  timed(state, "process", [&] { return g.last; }, [&](Group& receiver) { must(receiver.process(commit)); });
}

void ProtectUnprotect1KiB(benchmark::State& state) {
  const bench::LargeGroup& g = group(state.range(0));
  Group sender = g.first, receiver = g.last;
  Bytes data(1024, 0x5a);
  timed(state, "protect", [] { return 0; },
        [&](int) { must(receiver.process(must(sender.protect(data, g.keys[0])))); });
}

struct Profile {
  fs::path dir = fs::temp_directory_path() / ("mls-bench-" + std::to_string(::getpid()));
  std::shared_ptr<core::SecretFiles> files;
  Profile() {
    fs::create_directories(dir);
    files = core::protected_secret_files(platform::key_file_store(dir / "master.key"));
  }
  ~Profile() { fs::remove_all(dir); }
};

void save(benchmark::State& state, core::MlsState& mls, const fs::path& file) {
  for (auto _ : state) must(mls.save());
  state.counters["bytes"] = double(fs::file_size(file));
}

// By the number of conversations, each with this device alone.
void SaveMlsSecretConversations(benchmark::State& state) {
  Profile p;
  auto mls = must(core::MlsState::load(p.dir / "mls.secret", "u0:d", p.files));
  for (int i = 0; i < state.range(0); ++i) must(mls.create_group("conv-" + std::to_string(i)));
  save(state, mls, p.dir / "mls.secret");
}

// One conversation, by its number of members.
void SaveMlsSecretMembers(benchmark::State& state) {
  const bench::LargeGroup& g = group(state.range(0));
  Profile p;
  auto mls = must(core::MlsState::load(p.dir / "mls.secret", "self:d", p.files));
  must(mls.external_join("conv", must(g.first.group_info(g.keys[0]))));
  save(state, mls, p.dir / "mls.secret");
}

// This device in a group of that many others, its state in a profile.
struct Member {
  Profile profile;
  core::MlsState mls;
  Bytes join_commit;
  explicit Member(const bench::LargeGroup& g)
      : mls(must(core::MlsState::load(profile.dir / "mls.secret", "self:d", profile.files))),
        join_commit(must(mls.external_join("conv", must(g.first.group_info(g.keys[0])))).commit) {}
};

// One application message sent through the state, with what it persists
// (the send that reserves generations saves the state).
void EncryptInState(benchmark::State& state) {
  Member self(group(state.range(0)));
  Bytes data(1024, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(must(self.mls.encrypt_application_message("conv", data)));
}

// One received application message, the save after each page of 200 shared
// among them; the time is per message.
void DecryptPageInState(benchmark::State& state) {
  constexpr int kPage = 200;
  const bench::LargeGroup& g = group(state.range(0));
  Member self(g);
  Group sender = g.first;
  must(sender.process(self.join_commit));
  Bytes data(1024, 0x5a);
  for (auto _ : state) {
    std::vector<Bytes> page;
    for (int i = 0; i < kPage; ++i) page.push_back(must(sender.protect(data, g.keys[0])));
    auto start = std::chrono::steady_clock::now();
    for (const Bytes& m : page) benchmark::DoNotOptimize(must(self.mls.process_mls_message("conv", m)));
    must(self.mls.save());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kPage);
  }
}

// The same operations with ts-mls on the same group (its two members join
// it first), as ts-mls time over ours: above 1 we are faster.
void VersusTsMls(benchmark::State& state) {
  const bench::LargeGroup& g = group(state.range(0));
  fs::path info = fs::temp_directory_path() / ("mls-bench-info-" + std::to_string(::getpid()));
  Bytes bytes = must(g.first.group_info(g.keys[0]));
  std::ofstream(info, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  std::string output;
  for (auto _ : state) {
    std::string command = "node " VOR_TS_BENCH " " + info.string() + " 500";
    FILE* node = ::popen(command.c_str(), "r");
    if (!node) return state.SkipWithError("node can't be started");
    char buffer[4096];
    output.clear();
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, node)) output.append(buffer, n);
    if (::pclose(node) != 0) return state.SkipWithError("the ts-mls side failed");
  }
  fs::remove(info);
  for (const char* op : {"create", "join", "commit", "process", "protect"}) {
    std::size_t at = output.find("\"" + std::string(op) + "\":");
    if (at == std::string::npos) return state.SkipWithError("unexpected ts-mls output");
    double ts = std::strtod(output.c_str() + at + std::strlen(op) + 3, nullptr);
    std::int64_t size = std::string_view(op) == "create" ? 0 : state.range(0);
    state.counters[std::string(op) + "_ts_us"] = ts / 1e3;
    if (auto it = ours.find({op, size}); it != ours.end()) state.counters[std::string(op) + "_ratio"] = ts / it->second;
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int n : {2, 10, 100, 1000}) b->Arg(n);
}

BENCHMARK(CreateGroup)->Arg(0)->UseManualTime();
BENCHMARK(ExternalJoin)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RemoveCommit)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ProcessRemoveCommit)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ProtectUnprotect1KiB)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(SaveMlsSecretConversations)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(SaveMlsSecretMembers)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(EncryptInState)->Arg(2)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(DecryptPageInState)->Arg(2)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(VersusTsMls)->Apply(sizes)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
