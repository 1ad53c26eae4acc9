// Sealing and opening one full 4 MiB chunk into a reused buffer, as the
// transfer loops do, in bytes of plaintext per second; compare with `openssl speed -evp aes-256-gcm` (16384-byte blocks)
// on the same machine, which is the limit of the cipher itself.
#include <benchmark/benchmark.h>

#include "core/attachments/attachments.h"

namespace vor::core {
namespace {

void SealChunk(benchmark::State& state) {
  auto key = *new_file_key();
  const Bytes plain(kChunkSize, 0x5a);
  Bytes sealed;
  std::uint64_t index = 0;
  for (auto _ : state) benchmark::DoNotOptimize(seal_chunk(key, index++, false, plain, sealed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkSize));
}

void OpenChunk(benchmark::State& state) {
  auto key = *new_file_key();
  Bytes sealed, plain;
  (void)seal_chunk(key, 7, true, Bytes(kChunkSize, 0x5a), sealed);
  for (auto _ : state) benchmark::DoNotOptimize(open_chunk(key, 7, true, sealed, plain));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkSize));
}

BENCHMARK(SealChunk)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenChunk)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vor::core
