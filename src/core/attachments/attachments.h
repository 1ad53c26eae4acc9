// File attachments: end-to-end encrypted in 4 MiB chunks.
//
// The sender draws a fresh AES-256-GCM key per file, cuts the plaintext into
// chunks of 4 MiB (an empty file is one empty chunk), seals each with a nonce
// made of the last-chunk flag and the chunk index, uploads them in order to
// an attachment object on the server and then sends a file message whose
// FileRef carries the id, name, size, MIME type, key and the plaintext's
// SHA-256. The server's object is the sealed chunks back to back, so chunk i
// begins at i * (4 MiB + 16):
//
//   plaintext  | 4 MiB      | 4 MiB      | r      |
//   object     | 4 MiB + 16 | 4 MiB + 16 | r + 16 |
//   nonce      | 0 000 i=0  | 0 000 i=1  | 1 000 i=2 |   (flag, 3 zero bytes, u64 index)
//
// A receiver fetches each chunk by byte range, opens it, hashes and writes
// the plaintext, and compares the digest at the end. Nothing here holds a
// messenger lock while chunks travel.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "core/messenger/messenger.h"
#include "net/net.h"
#include "records/records.h"

namespace vor::core {

inline constexpr std::uint64_t kChunkSize = 4'194'304;
inline constexpr std::uint64_t kChunkTagSize = 16;
inline constexpr std::uint64_t kSealedChunkSize = kChunkSize + kChunkTagSize;
// Larger files are refused before any request, so no size or offset
// computed from a FileRef can overflow.
inline constexpr std::uint64_t kMaxAttachmentSize = 64ull << 30;
inline constexpr std::size_t kFileKeySize = 32;
inline constexpr std::chrono::milliseconds kChunkTimeout{300'000};
// Sleeps before the retries of a chunk whose transfer failed on the way.
inline constexpr std::chrono::seconds kChunkRetryDelays[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                             std::chrono::seconds(4), std::chrono::seconds(8),
                                                             std::chrono::seconds(16)};
// The suffix of the file a download streams into before it is renamed.
inline constexpr std::string_view kPartialSuffix = ".part";
inline constexpr std::string_view kLocalFileFailed = "the file could not be written";

// The AES-256-GCM key of one file; wiped when released.
class FileKey {
 public:
  ByteView bytes() const { return bytes_.view(); }
  // Standard Base64 with padding: 44 characters.
  std::string to_base64() const;

 private:
  friend Result<FileKey> file_key_from_bytes(ByteView bytes);
  explicit FileKey(SecretBytes bytes) : bytes_(std::move(bytes)) {}
  SecretBytes bytes_;
};

Result<FileKey> new_file_key();                        // "random"
Result<FileKey> decode_file_key(std::string_view text);  // the decoder's error, "invalid file key"
Result<FileKey> file_key_from_bytes(ByteView bytes);   // "invalid file key"

// The number of chunks of a file: at least 1. Sizes above
// kMaxAttachmentSize fail with "the file is too large".
Result<std::uint64_t> chunk_count(std::uint64_t size);
// The size of the server's object: the size plus 16 per chunk.
Result<std::uint64_t> sealed_size(std::uint64_t size);
std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t index, bool last);

// Both write into `out`, resized to fit: one buffer reused across the chunks
// of a file spares allocating and zero-filling 4 MiB for each.
Result<void> seal_chunk(const FileKey& key, std::uint64_t index, bool last, ByteView plaintext, Bytes& out);
// "the file was altered or the key is wrong"
Result<void> open_chunk(const FileKey& key, std::uint64_t index, bool last, ByteView sealed, Bytes& out);

// By the extension after the last ".", lower-cased; "application/octet-stream"
// for anything not in the table.
std::string mime_type_for_name(std::string_view name);
bool is_previewable_image(const FileRef& file);

// ---- streaming pieces ----

// Fills as much of the buffer as it can; 0 means the end.
using FileReader = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;
using FileWriter = std::function<Result<void>(ByteView)>;
// (plaintext bytes done, total)
using TransferProgress = std::function<void(std::uint64_t, std::uint64_t)>;
using ChunkSender = std::function<Result<void>(std::uint64_t index, ByteView sealed)>;
using ChunkFetcher = std::function<Result<Bytes>(std::uint64_t index, std::uint64_t offset, std::uint64_t length)>;
using RetrySleep = std::function<void(std::chrono::seconds)>;

FileReader bytes_reader(ByteView bytes);
// Reads an open file from where it stands; the caller keeps the descriptor.
FileReader descriptor_reader(int fd);

// Reads exactly `size` bytes in chunks, seals and hands each to `send`, and
// checks that the reader ends there ("the file changed while it was being
// sent"). Gives the plaintext's SHA-256 in lower-case hexadecimal.
Result<std::string> encrypt_and_upload(const FileKey& key, std::uint64_t size, const FileReader& read,
                                       const ChunkSender& send);

// Fetches, opens and writes every chunk of the file, then checks the
// fingerprint. Whatever was written stays with the writer on failure.
Result<void> download_and_decrypt(const FileRef& file, const ChunkFetcher& fetch, const FileWriter& write,
                                  const TransferProgress& progress);

// ---- requests ----

struct TransferOptions {
  // The organisation's upload limit in bytes; none: only kMaxAttachmentSize.
  std::optional<std::uint64_t> max_upload_bytes;
  // How retries wait; none: the thread sleeps.
  RetrySleep sleep;
};

// GET of the byte range [start, start + length) on the ordinary client with
// the chunk time-out. Accepts 206, or 200 only when the body is exactly the
// asked length; reads at most length + 1 bytes, so a server that ignores the
// range can't make it read more, and fails then with "the server ignored the
// requested byte range". A short body gives "the server sent a truncated
// chunk".
Result<Bytes> fetch_attachment_range(const net::ServerLink& link, std::string_view path, std::uint64_t start,
                                     std::uint64_t length);

// Retries failures on the way (no server answer, an answer that broke off)
// after the delays of kChunkRetryDelays; server error answers and answers
// of the wrong length are returned at once.
Result<Bytes> fetch_chunk_retrying(const net::ServerLink& link, std::string_view path, std::uint64_t offset,
                                   std::uint64_t length, const RetrySleep& sleep);

// Creates the attachment, uploads the file and sends the file message.
// The name goes through safe_file_name; sizes above the limits are refused
// before any request ("the file is too large"). Upload failures carry the
// context "uploading the file"; the attachment then stays incomplete on the
// server and no message is sent.
Result<ChatMessage> send_file_message(Messenger& messenger, const std::string& conversation, std::string_view name,
                                      std::uint64_t size, const FileReader& read, const TransferProgress& progress,
                                      const std::string& caption, std::optional<std::uint32_t> expiry,
                                      const TransferOptions& options = {});

// Downloads the file of a stored message into the writer ("no such file";
// the FileRef's id and size are checked before any request). Gives the
// FileRef with its key emptied.
Result<FileRef> download_attachment(Messenger& messenger, const std::string& conversation, const std::string& message,
                                    const FileWriter& write, const TransferProgress& progress,
                                    const TransferOptions& options = {});

// Where a file of a message is saved inside a folder: its name through
// safe_file_name again, so a name never leads out of the folder.
std::filesystem::path attachment_file_path(const std::filesystem::path& folder, const FileRef& file);

// The same into the file `target`, streamed through "{target}.part" in the
// same folder (a random "{target}.{8 hex}.part" when that exists), which is
// flushed and renamed over the target on success and deleted on failure:
// the target is either the whole verified file or left as it was. Failures
// of the local file (create, write, flush, rename) have the code
// kLocalFileFailed; the download's keep theirs.
Result<FileRef> save_attachment_as(Messenger& messenger, const std::string& conversation, const std::string& message,
                                   const std::filesystem::path& target, const TransferProgress& progress,
                                   const TransferOptions& options = {});

}  // namespace vor::core
