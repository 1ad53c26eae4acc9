// The package's three gates before anything of it reaches the disk: size and
// digest as announced, the ZIP container read by our own reader (stored and
// deflate entries, 32-bit sizes, fixed error texts), and the names the
// platform's package may hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/file_io.h"
#include "update/layout.h"
#include "update/release.h"

namespace vor::update {

// What all entries of one package may unpack to together.
inline constexpr std::uint64_t kMaxUnpackedTotal = 512ull << 20;

// An entry's unpacked bytes in an anonymous memory file. It grows as the
// bytes come, through a small buffer, so no large buffer is touched page by
// page for the first time (most of the cost of unpacking a program), and is
// copied to the staged file by the kernel. Nothing of it is on the disk.
class EntryContent {
 public:
  EntryContent() = default;  // empty
  static Result<EntryContent> create();
  static Result<EntryContent> holding(ByteView bytes);

  Result<void> append(ByteView bytes);
  std::uint64_t size() const { return size_; }
  // The first `limit` bytes.
  Result<Bytes> read(std::size_t limit = SIZE_MAX) const;
  // All of it, written to `fd` at its position.
  Result<void> copy_to(int fd) const;

 private:
  explicit EntryContent(FileDescriptor file) : file_(std::move(file)) {}
  FileDescriptor file_;
  std::uint64_t size_ = 0;
};

struct PackageEntry {
  std::string name;
  EntryContent content;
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
