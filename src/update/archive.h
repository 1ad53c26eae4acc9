// The package's three gates before anything of it reaches the disk: size and
// digest as announced, the ZIP container read by our own reader (stored and
// deflate entries, 32-bit sizes, the Part's own error texts), and the names
// the platform's package may hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "update/layout.h"
#include "update/release.h"

namespace vor::update {

// What all entries of one package may unpack to together.
inline constexpr std::uint64_t kMaxUnpackedTotal = 512ull << 20;

struct PackageEntry {
  std::string name;
  Bytes bytes;
};

// SizeMismatch as soon as the bytes pass the announced size, then HashMismatch.
UpdateResult<void> verify_package_bytes(const ClientPackage& package, ByteView bytes);

// The entries in central-directory order; errors are plain texts.
Result<std::vector<PackageEntry>> read_package_archive(ByteView archive);

// UnexpectedFile for the first name outside the layout, or for a name given
// twice (the swap would otherwise take the new file for the previous one);
// then "the update has no NAME" without the main executable.
Result<void> check_package_names(const PackageLayout& layout, const std::vector<PackageEntry>& entries);

// Rust's wording for the first invalid sequence: "invalid utf-8 sequence of
// N bytes from index I" (N the maximal subpart) or "incomplete utf-8 byte
// sequence from index I"; none for valid text.
std::optional<std::string> utf8_error_text(ByteView text);

}  // namespace vor::update
