// Checking and unpacking one package with a 64 MiB program, in bytes of the
// entry per second. The references run in the same `make bench`: `openssl
// speed -evp sha256 -bytes 65536` (by the report script) for the digest, and
// `unzip -p` here on the same archive, which `zip` made.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "base/base64.h"
#include "base/file_io.h"
#include "crypto/hash.h"
#include "update/archive.h"

namespace vor::update {
namespace {

constexpr std::size_t kEntrySize = 64u << 20;

// The package's folder for the whole run: "vorlith" and "p.zip" of it.
struct Package {
  std::filesystem::path folder;
  Bytes zip;

  Package() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vor-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    // Text-like bytes: about as compressible as a program.
    std::mt19937 random(7);
    Bytes program(kEntrySize);
    for (auto& byte : program) byte = static_cast<std::uint8_t>('a' + random() % 16);
    (void)write_file(folder / "vorlith", program);
    const std::string command = "cd '" + folder.string() + "' && zip -q p.zip vorlith";
    if (std::system(command.c_str()) == 0) zip = **read_file(folder / "p.zip");
  }
  ~Package() { std::filesystem::remove_all(folder); }
};

const Package& package() {
  static const Package made;
  return made;
}

void VerifyPackageBytes(benchmark::State& state) {
  const Bytes& zip = package().zip;
  const ClientPackage offered{{0, 2, 41}, "p.zip", to_hex(crypto::sha256(zip)), zip.size()};
  for (auto _ : state) {
    auto verified = verify_package_bytes(offered, zip);
    if (!verified) state.SkipWithError("the digest differs");
    benchmark::DoNotOptimize(verified);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * zip.size()));
}

void ReadPackageArchive(benchmark::State& state) {
  const Bytes& zip = package().zip;
  for (auto _ : state) {
    auto entries = read_package_archive(zip);
    if (!entries || entries->size() != 1 || entries->front().bytes.size() != kEntrySize)
      state.SkipWithError("the archive did not unpack");
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntrySize));
}

void UnzipCommand(benchmark::State& state) {
  const std::string command = "unzip -p '" + (package().folder / "p.zip").string() + "' > /dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("unzip failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntrySize));
}

BENCHMARK(VerifyPackageBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadPackageArchive)->Unit(benchmark::kMillisecond);
BENCHMARK(UnzipCommand)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vor::update
