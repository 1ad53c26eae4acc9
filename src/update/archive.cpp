/*
 * Compares package bytes with an announced size and SHA-256, reads a ZIP image into one memory
 * file per entry, and checks the entry names against a layout. read_package_archive finds the end
 * record, then follows each central header to its local data, which is appended as it stands or
 * fed through inflate_raw. It does not check the digest itself, so a caller that relies on it has
 * to run verify_package_bytes on the same bytes first.
 */
#include "update/archive.h"

#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/base64.h"
#include "base/byte_order.h"
#include "crypto/hash.h"

namespace vor::update {
namespace {

constexpr std::size_t kDigestStep = 65536;
constexpr std::size_t kInflateStep = 131072;
constexpr std::uint32_t kEndRecord = 0x06054B50;
constexpr std::uint32_t kCentralHeader = 0x02014B50;
constexpr std::uint32_t kLocalHeader = 0x04034B50;

struct Inflater {
  z_stream stream{};
  bool ready = false;
  // Negative window bits select raw deflate, the form ZIP entries hold, with no zlib header or
  // checksum around it.
  Inflater() { ready = inflateInit2(&stream, -MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
};

// The raw deflate stream into `out`, stopped once `limit` bytes came out,
// through a buffer that stays in the cache.
Result<void> inflate_raw(ByteView input, std::uint64_t limit, EntryContent& out) {
  Inflater inflater;
  if (!inflater.ready) return fail("corrupt deflate stream");
  z_stream& stream = inflater.stream;
  stream.next_in = const_cast<Bytef*>(input.data());
  // The cast loses nothing here: the caller's input length comes from a 32-bit header field.
  stream.avail_in = static_cast<uInt>(input.size());
  Bytes buffer(kInflateStep);
  while (out.size() < limit) {
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(std::min<std::uint64_t>(buffer.size(), limit - out.size()));
    const int result = inflate(&stream, Z_NO_FLUSH);
    const ByteView produced = ByteView(buffer).first(static_cast<std::size_t>(stream.next_out - buffer.data()));
    if (auto appended = out.append(produced); !appended) return appended;
    // Tested before the shortage check below, because a finished stream can also leave no input
    // and spare output room.
    if (result == Z_STREAM_END) break;
    if (result == Z_DATA_ERROR || result == Z_NEED_DICT || result == Z_MEM_ERROR) return fail("corrupt deflate stream");
    if (result == Z_BUF_ERROR || (stream.avail_in == 0 && stream.avail_out != 0))
      return fail("incomplete deflate stream");
  }
  return {};
}

// What the readable directory headers announce together, so an archive
// that would unpack to too much is refused before anything is inflated.
std::uint64_t announced_total(ByteView archive, std::uint16_t count, std::uint64_t at) {
  std::uint64_t total = 0;
  for (std::uint16_t index = 0; index < count; ++index) {
    // A bad header just ends the sum; read_package_archive walks the same offsets and reports it.
    // With at most 65535 sizes of 32 bits, the total cannot overflow.
    if (at + 46 > archive.size() || load_le32(&archive[at]) != kCentralHeader) break;
    total += load_le32(&archive[at + 24]);
    at += 46 + std::uint64_t{load_le16(&archive[at + 28])} + load_le16(&archive[at + 30]) + load_le16(&archive[at + 32]);
  }
  return total;
}

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

Result<EntryContent> EntryContent::create() {
  FileDescriptor file(::memfd_create("package entry", MFD_CLOEXEC));
  if (!file) return fail(Error("unpacking the update", std::strerror(errno)));
  return EntryContent(std::move(file));
}

Result<EntryContent> EntryContent::holding(ByteView bytes) {
  auto content = create();
  if (!content) return content;
  if (auto appended = content->append(bytes); !appended) return std::unexpected(appended.error());
  return content;
}

// write may take part of the bytes, so size_ grows with each successful call and matches the file
// even when a later one fails. Writing uses the descriptor's own position, which read and copy_to
// leave alone by passing explicit offsets, so appending can go on after either.
Result<void> EntryContent::append(ByteView bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t wrote = ::write(file_.get(), bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return fail(Error("unpacking the update", std::strerror(errno)));
    done += static_cast<std::size_t>(wrote);
    size_ += static_cast<std::size_t>(wrote);
  }
  return {};
}

Result<Bytes> EntryContent::read(std::size_t limit) const {
  // An empty content gives an empty result without touching the descriptor, which a
  // default-constructed object never opened.
  Bytes out(static_cast<std::size_t>(std::min<std::uint64_t>(limit, size_)));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::pread(file_.get(), out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return fail(Error("reading the unpacked update", got < 0 ? std::strerror(errno) : "cut short"));
    done += static_cast<std::size_t>(got);
  }
  return out;
}

Result<void> EntryContent::copy_to(int fd) const {
  off_t at = 0;
  while (static_cast<std::uint64_t>(at) < size_) {
    // sendfile advances `at` itself, so a partial copy resumes where it stopped.
    const ssize_t sent = ::sendfile(fd, file_.get(), &at, static_cast<std::size_t>(size_ - static_cast<std::uint64_t>(at)));
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return fail(std::strerror(errno));
    if (sent == 0) return fail("the unpacked update was cut short");
  }
  return {};
}

UpdateResult<void> verify_package_bytes(const ClientPackage& package, ByteView bytes) {
  crypto::Sha256 digest;
  std::uint64_t total = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kDigestStep) {
    const ByteView step = bytes.subspan(at, std::min(kDigestStep, bytes.size() - at));
    total += step.size();
    // Checked before hashing the step: with 100000 announced and 200000 given, the second step
    // brings the total to 131072 and fails after one step was hashed.
    if (total > package.size) return std::unexpected(UpdateError{UpdateError::Kind::SizeMismatch, {}});
    digest.update(step);
  }
  if (total != package.size) return std::unexpected(UpdateError{UpdateError::Kind::SizeMismatch, {}});
  // Compared as text, so the announced digest must be spelled the way to_hex spells it.
  if (to_hex(digest.finish()) != package.sha256) return std::unexpected(UpdateError{UpdateError::Kind::HashMismatch, {}});
  return {};
}

std::optional<std::string> utf8_error_text(ByteView text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::uint8_t lead = text[at];
    std::size_t width = 0;
    // The second byte has a narrower range after four leads: E0 and F0 would otherwise allow
    // overlong forms, ED surrogates, and F4 values above U+10FFFF.
    std::uint8_t second_low = 0x80, second_high = 0xBF;
    if (lead < 0x80) width = 1;
    else if (lead >= 0xC2 && lead <= 0xDF) width = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) second_low = 0xA0;
      if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) second_low = 0x90;
      if (lead == 0xF4) second_high = 0x8F;
    }
    const auto invalid = [&](std::size_t length) {
      return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(at);
    };
    // No width was set for a stray continuation byte, C0, C1 or anything from F5 up.
    if (width == 0) return invalid(1);
    for (std::size_t i = 1; i < width; ++i) {
      if (at + i >= text.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(at);
      const std::uint8_t byte = text[at + i];
      const bool good = i == 1 ? byte >= second_low && byte <= second_high : is_continuation(byte);
      // The i bytes before the bad one form the reported sequence: E2 82 41 at index 0 gives 2
      // bytes from index 0.
      if (!good) return invalid(i);
    }
    at += width;
  }
  return std::nullopt;
}

Result<std::vector<PackageEntry>> read_package_archive(ByteView archive) {
  const std::uint64_t length = archive.size();
  if (length < 22) return fail("not a ZIP archive");
  // The end record takes at least 22 bytes and may be followed by a comment, so the search runs
  // backwards from the last place it fits. Testing for 0 before the decrement keeps the unsigned
  // offset from wrapping.
  std::uint64_t end = length - 22;
  while (load_le32(&archive[end]) != kEndRecord) {
    if (end == 0) return fail("not a ZIP archive");
    --end;
  }
  const std::uint16_t count = load_le16(&archive[end + 10]);
  std::uint64_t at = load_le32(&archive[end + 16]);

  // This also bounds what is really unpacked, since each entry must come out at exactly its
  // announced size.
  if (announced_total(archive, count, at) > kMaxUnpackedTotal) return fail("archive unpacks to more than 512 MiB");

  std::vector<PackageEntry> entries;
  for (std::uint16_t index = 0; index < count; ++index) {
    // The signature is tested as soon as four bytes exist, so a wrong one is reported as a bad
    // directory even near the end of the archive.
    if (at + 4 > length || load_le32(&archive[at]) != kCentralHeader) return fail("bad central directory");
    if (at + 46 > length) return fail("archive truncated");
    const std::uint8_t* header = &archive[at];
    const std::uint16_t method = load_le16(header + 10);
    const std::uint64_t packed = load_le32(header + 20), unpacked = load_le32(header + 24);
    const std::uint64_t name_length = load_le16(header + 28), extra = load_le16(header + 30),
                        comment = load_le16(header + 32);
    const std::uint64_t local = load_le32(header + 42);
    if (at + 46 + name_length > length) return fail("archive truncated");
    const ByteView name_bytes = archive.subspan(at + 46, name_length);
    if (auto bad = utf8_error_text(name_bytes)) return fail(*bad);
    std::string name = to_text(name_bytes);

    if (local + 4 > length || load_le32(&archive[local]) != kLocalHeader) return fail("bad local header");
    if (local + 30 > length) return fail("archive truncated");
    // The name and extra lengths are read again from the local header, as its extra field may
    // differ in length from the central one.
    const std::uint64_t data = local + 30 + load_le16(&archive[local + 26]) + load_le16(&archive[local + 28]);
    if (data + packed > length) return fail("archive truncated");
    const ByteView stored = archive.subspan(data, packed);

    if (method != 0 && method != 8) return fail(name + ": compression " + std::to_string(method) + " not supported");
    if (method == 0 && packed != unpacked) return fail(name + ": size differs");
    auto content = method == 0 ? EntryContent::holding(stored) : EntryContent::create();
    if (!content) return std::unexpected(content.error());
    // One byte beyond the announced size exposes a longer stream: with 10 announced, output stops
    // at 11 and the size check fails. It also makes an entry of size 0 run inflate once, so its
    // stream is still checked.
    if (method == 8)
      if (auto inflated = inflate_raw(stored, unpacked + 1, *content); !inflated) return std::unexpected(inflated.error());
    if (content->size() != unpacked) return fail(name + ": size differs");
    entries.push_back(PackageEntry{std::move(name), std::move(*content)});
    at += 46 + name_length + extra + comment;
  }
  return entries;
}

Result<void> check_package_names(const PackageLayout& layout, const std::vector<PackageEntry>& entries) {
  // The views point into the entries' names, which stay unchanged for the whole call.
  std::set<std::string_view> seen;
  for (const PackageEntry& entry : entries) {
    if (!layout.allows(entry.name) || !seen.insert(entry.name).second)
      return fail(UpdateError{UpdateError::Kind::UnexpectedFile, entry.name}.to_error());
  }
  // An empty entry list passes the loop and is refused here.
  if (!seen.contains(layout.main_executable)) return fail("the update has no " + layout.main_executable);
  return {};
}

}  // namespace vor::update
