/*
 * Cuts an attachment into chunks sealed one by one with AES-GCM under a single file key, and
 * derives the MIME type from the file name. The plain size alone fixes the number of chunks and
 * the sealed size, so sender and receiver agree on the layout without a header. Each chunk's index
 * and last mark go into its nonce, so a chunk opens only at the place it was sealed for. Keys
 * enter through file_key_from_bytes, which checks their length.
 */
#include <algorithm>
#include <utility>

#include "base/base64.h"
#include "base/random.h"
#include "core/attachments/attachments.h"
#include "core/messenger/text/text.h"
#include "crypto/crypto.h"

namespace vor::core {
namespace {

// One text covers a chunk too short to hold a tag and a failed tag check, since the check cannot
// tell changed data from a wrong key.
constexpr std::string_view kAlteredOrWrongKey = "the file was altered or the key is wrong";

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

constexpr MimeEntry kMimeTypes[] = {
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"svg", "image/svg+xml"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"csv", "text/csv"},
    {"zip", "application/zip"},
    {"7z", "application/x-7z-compressed"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"m4a", "audio/mp4"},
};

constexpr std::string_view kPreviewableImages[] = {"image/png", "image/gif", "image/bmp", "image/jpeg", "image/webp"};

}  // namespace

std::string FileKey::to_base64() const { return encode_base64(bytes_.view()); }

Result<FileKey> file_key_from_bytes(ByteView bytes) {
  if (bytes.size() != kFileKeySize) return fail("invalid file key");
  return FileKey(SecretBytes(Bytes(bytes.begin(), bytes.end())));
}

Result<FileKey> new_file_key() {
  auto bytes = random_bytes(kFileKeySize);
  if (!bytes) return fail("random");
  SecretBytes secret(std::move(*bytes));
  return file_key_from_bytes(secret.view());
}

Result<FileKey> decode_file_key(std::string_view text) {
  auto bytes = decode_base64(text);
  if (!bytes) return fail(std::move(bytes.error()));
  SecretBytes secret(std::move(*bytes));
  return file_key_from_bytes(secret.view());
}

Result<std::uint64_t> chunk_count(std::uint64_t size) {
  if (size > kMaxAttachmentSize) return fail("the file is too large");
  // Rounds up, and an empty file still gets one chunk so that it too carries a tag: size 0 gives
  // 1, kChunkSize gives 1, kChunkSize + 1 gives 2.
  return std::max<std::uint64_t>(1, (size + kChunkSize - 1) / kChunkSize);
}

Result<std::uint64_t> sealed_size(std::uint64_t size) {
  auto n = chunk_count(size);
  if (!n) return fail(std::move(n.error()));
  return size + kChunkTagSize * *n;
}

// Byte 0 is the last mark, bytes 1 to 3 stay zero and bytes 4 to 11 hold the index, highest byte
// first: index 258 as the last chunk gives 01, nine zero bytes, then 01 02. Nonces differ within a
// file but repeat between files, so a key must serve one file only.
std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t index, bool last) {
  std::array<std::uint8_t, 12> nonce{};
  nonce[0] = last ? 1 : 0;
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
  return nonce;
}

Result<void> seal_chunk(const FileKey& key, std::uint64_t index, bool last, ByteView plaintext, Bytes& out) {
  const auto nonce = chunk_nonce(index, last);
  out.resize(plaintext.size() + kChunkTagSize);
  if (!crypto::aes_gcm_seal_into(key.bytes(), nonce, {}, plaintext, out)) return fail("encryption failed");
  return {};
}

Result<void> open_chunk(const FileKey& key, std::uint64_t index, bool last, ByteView sealed, Bytes& out) {
  // Must come before the resize below, where the unsigned subtraction would wrap for a shorter
  // input.
  if (sealed.size() < kChunkTagSize) return fail(std::string(kAlteredOrWrongKey));
  const auto nonce = chunk_nonce(index, last);
  out.resize(sealed.size() - kChunkTagSize);
  if (!crypto::aes_gcm_open_into(key.bytes(), nonce, {}, sealed, out)) return fail(std::string(kAlteredOrWrongKey));
  return {};
}

std::string mime_type_for_name(std::string_view name) {
  // Only the part after the last dot counts, so "a.tar.zip" is looked up as "zip". No dot, or an
  // extension outside the table, ends in the generic type.
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string extension = lower_case_text(name.substr(dot + 1));
    for (const auto& entry : kMimeTypes)
      if (entry.extension == extension) return std::string(entry.type);
  }
  return "application/octet-stream";
}

bool is_previewable_image(const FileRef& file) {
  return std::find(std::begin(kPreviewableImages), std::end(kPreviewableImages), file.mime) !=
         std::end(kPreviewableImages);
}

}  // namespace vor::core
