// Checking and unpacking one package with a 64 MiB program (the first 64 MiB
// of a real one), in bytes of the entry per second. The references run in
// the same `make bench`: `openssl speed -evp sha256 -bytes 65536` (by the
// report script) for the digest, and `unzip -p` here on the same archive,
// which `zip` made. Unpacking and its references are one pass each, five
// times, interleaved by the report script: their medians are compared.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/base64.h"
#include "base/byte_order.h"
#include "base/file_io.h"
#include "crypto/hash.h"
#include "update/archive.h"
#include "update/install.h"
#include "update/layout.h"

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
    // A real program's bytes: the first 64 MiB of the browser the shell runs.
    auto browser = read_file("/usr/lib/chromium/chromium");
    if (!browser || !*browser || (**browser).size() < kEntrySize) return;
    (void)write_file(folder / "vorlith", ByteView(**browser).first(kEntrySize));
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
    if (!entries || entries->size() != 1 || entries->front().content.size() != kEntrySize)
      state.SkipWithError("the archive did not unpack");
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntrySize));
}

// Unpacked, then written to a staging folder and flushed to the disk, as
// the installer does before the swap.
void StagePackage(benchmark::State& state) {
  const Bytes& zip = package().zip;
  const auto folder = package().folder / "app";
  std::filesystem::create_directory(folder);
  for (auto _ : state) {
    auto entries = read_package_archive(zip);
    auto staged = entries ? stage_package(folder, "0.2.41", *entries, linux_layout())
                          : Result<std::filesystem::path>(std::unexpected(entries.error()));
    if (!staged) {
      state.SkipWithError(staged.error().to_string().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntrySize));
}

// zlib alone on the entry's stream through a small buffer: what the reader
// adds to zlib's own work shows beside it.
void ZlibInflateAlone(benchmark::State& state) {
  const Bytes& zip = package().zip;
  if (zip.size() < 30) return state.SkipWithError("no archive");
  const std::size_t data = 30 + load_le16(&zip[26]) + load_le16(&zip[28]);
  Bytes out(128u << 10);
  for (auto _ : state) {
    z_stream stream{};
    inflateInit2(&stream, -MAX_WBITS);
    stream.next_in = const_cast<Bytef*>(zip.data() + data);
    stream.avail_in = static_cast<uInt>(zip.size() - data);
    int result = Z_OK;
    while (result == Z_OK) {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      result = inflate(&stream, Z_NO_FLUSH);
      benchmark::DoNotOptimize(out.data());
    }
    if (result != Z_STREAM_END || stream.total_out != kEntrySize) state.SkipWithError("zlib failed");
    inflateEnd(&stream);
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
BENCHMARK(ReadPackageArchive)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(ZlibInflateAlone)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
// The work is in the child: its wall time.
BENCHMARK(UnzipCommand)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(StagePackage)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace
}  // namespace vor::update
