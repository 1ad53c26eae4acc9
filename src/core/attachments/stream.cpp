// The chunk loops of both directions, over readers, writers and chunk
// transports given by the caller.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/base64.h"
#include "core/attachments/attachments.h"
#include "crypto/crypto.h"

namespace vor::core {
namespace {

constexpr std::string_view kFileChanged = "the file changed while it was being sent";

// Reads until the buffer is full or the reader ends.
Result<std::size_t> read_fully(const FileReader& read, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  // A reader may return less than asked without being at its end; only 0 means the end. A result
  // below the buffer's size thus tells the caller that the data ran out.
  while (got < buffer.size()) {
    auto n = read(buffer.subspan(got));
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace

FileReader bytes_reader(ByteView bytes) {
  // The position is shared, so copies of the reader continue from one another instead of starting
  // over. The bytes themselves are not copied and must outlive the reader.
  auto at = std::make_shared<std::size_t>(0);
  return [bytes, at](std::span<std::uint8_t> out) -> Result<std::size_t> {
    const std::size_t n = std::min(out.size(), bytes.size() - *at);
    // An empty source may have a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(out.data(), bytes.data() + *at, n);
    *at += n;
    return n;
  };
}

// Borrows the descriptor: it is not closed here and must stay open as long as the reader is used.
// Reading starts at its current offset.
FileReader descriptor_reader(int fd) {
  return [fd](std::span<std::uint8_t> out) -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail("reading the file", std::strerror(errno));
    }
  };
}

Result<std::string> encrypt_and_upload(const FileKey& key, std::uint64_t size, const FileReader& read,
                                       const ChunkSender& send) {
  auto n = chunk_count(size);
  if (!n) return fail(std::move(n.error()));
  // One buffer of at most a chunk serves the whole file. For size 0 it is empty, and the single
  // pass below seals a chunk without content.
  Bytes buffer(static_cast<std::size_t>(std::min(size, kChunkSize)));
  Bytes sealed;
  crypto::Sha256 hash;
  std::uint64_t sent = 0;
  for (std::uint64_t i = 0; i < *n; ++i) {
    const auto want = static_cast<std::size_t>(std::min(size - sent, kChunkSize));
    std::span<std::uint8_t> piece(buffer.data(), want);
    auto got = read_fully(read, piece);
    if (!got) return fail(std::move(got.error()));
    // A full count is needed because the chunk layout and the last mark were fixed from `size`
    // beforehand.
    if (*got != want) return fail(std::string(kFileChanged));
    hash.update(piece);
    if (auto ok = seal_chunk(key, i, i + 1 == *n, piece, sealed); !ok) return fail(std::move(ok.error()));
    if (auto sent_chunk = send(i, sealed); !sent_chunk) return fail(std::move(sent_chunk.error()));
    sent += want;
  }
  // Asks for one byte past the announced size to notice a file that grew. The chunks are already
  // sent by then, but the error withholds the digest.
  std::uint8_t extra = 0;
  auto more = read(std::span<std::uint8_t>(&extra, 1));
  if (!more) return fail(std::move(more.error()));
  if (*more != 0) return fail(std::string(kFileChanged));
  return to_hex(hash.finish());
}

Result<void> download_and_decrypt(const FileRef& file, const ChunkFetcher& fetch, const FileWriter& write,
                                  const TransferProgress& progress) {
  auto key = decode_file_key(file.key);
  if (!key) return fail(std::move(key.error()));
  auto n = chunk_count(file.size);
  if (!n) return fail(std::move(n.error()));
  crypto::Sha256 hash;
  Bytes plain;
  std::uint64_t done = 0;
  for (std::uint64_t i = 0; i < *n; ++i) {
    // All chunks but the last are full: a file of kChunkSize + 10 bytes expects kChunkSize and
    // then 10, each plus a tag. That is also why the offset is a plain multiple of the sealed
    // chunk size.
    const std::uint64_t expected = std::min(file.size - done, kChunkSize) + kChunkTagSize;
    auto sealed = fetch(i, i * kSealedChunkSize, expected);
    if (!sealed) return fail(std::move(sealed.error()));
    if (sealed->size() != expected) return fail("the server sent a truncated chunk");
    // The last mark is computed from the file's size, not taken from the server, so a chunk sealed
    // as a middle one fails here when it is presented as the end.
    if (auto ok = open_chunk(*key, i, i + 1 == *n, *sealed, plain); !ok) return fail(std::move(ok.error()));
    hash.update(plain);
    if (auto written = write(plain); !written) return fail(std::move(written.error()));
    done += plain.size();
    if (progress) progress(done, file.size);
  }
  // The tags vouch for single chunks; this compares the whole plaintext with the fingerprint in
  // the message, after everything has been written.
  if (to_hex(hash.finish()) != file.sha256) return fail("the file does not match its fingerprint");
  return {};
}

}  // namespace vor::core
