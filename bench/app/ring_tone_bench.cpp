// The tone is synthesised when the first call rings, so it must be quick
// (the aim is under 20 ms).
#include <benchmark/benchmark.h>

#include "app/ring_tone/ring_tone.h"

static void BM_RingToneWav(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vor::ring_tone::ring_tone_wav());
}
BENCHMARK(BM_RingToneWav)->Unit(benchmark::kMillisecond);
