// The local work of enrollment and first setup: the certificate request
// signed by a software device key, and the setup key at the iteration counts
// a server may announce (the bounds of what the client accepts).
#include <benchmark/benchmark.h>

#include "identity/device_key/software_key.h"
#include "identity/enrollment/certificate_request.h"
#include "identity/first_setup/first_setup.h"

namespace {

void BM_CertificateRequest(benchmark::State& state) {
  auto key = vor::identity::generate_software_key();
  if (!key) {
    state.SkipWithError("no key");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(vor::identity::certificate_request_pem(**key, "laptop"));
}
BENCHMARK(BM_CertificateRequest);

void BM_SetupKey(benchmark::State& state) {
  const auto iterations = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(vor::identity::derive_setup_key("ABCD-EFGH-2345", iterations));
}
BENCHMARK(BM_SetupKey)->Arg(200000)->Arg(2000000)->Unit(benchmark::kMillisecond);

}  // namespace
