// Checking and unpacking one package with a 64 MiB program, in bytes of the
// entry per second, beside their references in the same run: OpenSSL's
// SHA-256 over 64 KiB blocks (what `openssl speed -evp sha256 -bytes 65536`
// measures) and `unzip -p` on the same archive.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "base/base64.h"
#include "base/file_io.h"
#include "crypto/hash.h"
#include "update/archive.h"
#include "update/test_zip.h"

namespace vor::update {
namespace {

constexpr std::size_t kEntrySize = 64u << 20;

// Text-like bytes: compressible about as much as a program is.
const Bytes& archive() {
  static const Bytes zip = [] {
    std::mt19937 random(7);
    Bytes program(kEntrySize);
    for (auto& byte : program) byte = static_cast<std::uint8_t>('a' + random() % 16);
    return testing::zip_of({{"vorlith", program}});
  }();
  return zip;
}

void VerifyPackageBytes(benchmark::State& state) {
  const Bytes& zip = archive();
  const ClientPackage package{{0, 2, 41}, "p.zip", to_hex(crypto::sha256(zip)), zip.size()};
  for (auto _ : state) benchmark::DoNotOptimize(verify_package_bytes(package, zip));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * zip.size()));
}

void OpensslSha256Blocks(benchmark::State& state) {
  const Bytes& zip = archive();
  unsigned char digest[32];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (std::size_t at = 0; at < zip.size(); at += 65536)
      EVP_DigestUpdate(ctx, zip.data() + at, std::min<std::size_t>(65536, zip.size() - at));
    EVP_DigestFinal_ex(ctx, digest, nullptr);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * zip.size()));
}

void ReadPackageArchive(benchmark::State& state) {
  const Bytes& zip = archive();
  for (auto _ : state) benchmark::DoNotOptimize(read_package_archive(zip));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntrySize));
}

void UnzipCommand(benchmark::State& state) {
  std::string folder = (std::filesystem::temp_directory_path() / "vor-bench-XXXXXX").string();
  ::mkdtemp(folder.data());
  const auto path = std::filesystem::path(folder) / "p.zip";
  (void)write_file(path, archive());
  const std::string command = "unzip -p " + path.string() + " > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntrySize));
  std::filesystem::remove_all(folder);
}

BENCHMARK(VerifyPackageBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(OpensslSha256Blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadPackageArchive)->Unit(benchmark::kMillisecond);
BENCHMARK(UnzipCommand)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vor::update
