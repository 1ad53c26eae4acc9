/*
 * Runs the chunk and stream functions in memory, without a server. The first tests check sizes,
 * nonces, sealing, keys and MIME types on their own. For the stream tests, upload encrypts a
 * buffer and collects the sealed chunks into one object, file_for describes it as a FileRef, and
 * RangeServer hands out byte ranges of it to download_and_decrypt. The tests of refusals change
 * the reader, the object or the FileRef and compare the error text.
 */
#include "core/attachments/attachments.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "crypto/crypto.h"

namespace vor::core {
namespace {

// i / 4096 shifts the values from one 4 KiB stretch to the next: byte 0 is 0 and byte 4096 is 1.
// The whole pattern repeats after 1 MiB, so full chunks of 4 MiB all have the same plaintext.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  return bytes;
}

FileKey test_key() { return *file_key_from_bytes(Bytes(32, 0x42)); }

// The object a server keeps: the sealed chunks back to back.
struct Uploaded {
  Bytes object;
  std::vector<std::uint64_t> indices;
  std::string digest;
};

Uploaded upload(const FileKey& key, ByteView plain) {
  Uploaded u;
  auto digest = encrypt_and_upload(key, plain.size(), bytes_reader(plain), [&](std::uint64_t i, ByteView sealed) {
    u.indices.push_back(i);
    u.object.insert(u.object.end(), sealed.begin(), sealed.end());
    return Result<void>();
  });
  // The ASSERT macros need a function that returns void, so a failed upload is only recorded here
  // and the digest stays empty.
  EXPECT_TRUE(digest) << digest.error().to_string();
  u.digest = digest.value_or("");
  return u;
}

// size is the plaintext's; the object's own length would be wrong here, as it includes 16 bytes
// for each chunk.
FileRef file_for(const FileKey& key, const Uploaded& u, std::uint64_t size) {
  return FileRef{"att1", "f.bin", size, "application/octet-stream", key.to_base64(), u.digest};
}

// Serves byte ranges of an object, recording what was asked.
struct RangeServer {
  Bytes object;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
  // The returned function keeps a pointer to this server, so the server must outlive it.
  ChunkFetcher fetcher() {
    return [this](std::uint64_t, std::uint64_t offset, std::uint64_t length) -> Result<Bytes> {
      asked.emplace_back(offset, length);
      // A range beyond the end gives no bytes, and one that crosses the end is cut without an
      // error. Noticing the short answer is left to the download.
      if (offset >= object.size()) return Bytes();
      auto end = std::min<std::uint64_t>(object.size(), offset + length);
      return Bytes(object.begin() + static_cast<std::ptrdiff_t>(offset), object.begin() + static_cast<std::ptrdiff_t>(end));
    };
  }
};

TEST(Chunks, SizesAndNonces) {
  struct Case {
    std::uint64_t size, chunks, sealed;
  };
  // One byte more than kChunkSize needs a second chunk and so a second tag: 1 + 2 * 16 = 33. The
  // largest size gives 64 GiB / 4 MiB = 16384 chunks.
  const Case cases[] = {{0, 1, 16}, {1, 1, 17}, {kChunkSize, 1, kChunkSize + 16}, {kChunkSize + 1, 2, kChunkSize + 33},
                        {kMaxAttachmentSize, 16384, kMaxAttachmentSize + 16 * 16384}};
  for (const auto& c : cases) {
    EXPECT_EQ(*chunk_count(c.size), c.chunks) << c.size;
    EXPECT_EQ(*sealed_size(c.size), c.sealed) << c.size;
  }
  // Sizes a peer may claim but no chunk arithmetic should see.
  for (std::uint64_t huge : {kMaxAttachmentSize + 1, std::uint64_t(-1), std::uint64_t(-1) - kChunkSize + 2}) {
    // The last of these sizes plus kChunkSize - 1 is 2^64, which wraps to 0. Rounding up that way
    // would find no chunks at all, so the size must be refused before the arithmetic.
    EXPECT_EQ(chunk_count(huge).error().to_string(), "the file is too large");
    EXPECT_FALSE(sealed_size(huge));
  }

  EXPECT_EQ(to_hex(chunk_nonce(0, true)), "010000000000000000000000");
  // The index is stored with its highest byte first, so its bytes print in the order 01 to 08.
  EXPECT_EQ(to_hex(chunk_nonce(0x0102030405060708, false)), "000000000102030405060708");
}

TEST(Chunks, SealedChunkIsAesGcmUnderTheChunkNonce) {
  const FileKey key = test_key();
  const Bytes plain = pattern(100);
  Bytes sealed;
  ASSERT_TRUE(seal_chunk(key, 3, true, plain, sealed));
  EXPECT_EQ(sealed.size(), 116u);
  const auto nonce = chunk_nonce(3, true);
  // Opening with the general AES-GCM function and empty associated data ties the format to the
  // standard cipher, not just to what open_chunk accepts.
  EXPECT_EQ(*crypto::aes_gcm_open(key.bytes(), nonce, {}, sealed), plain);
  // A reused buffer, larger from an earlier chunk, is cut to this chunk.
  Bytes opened(5000, 0x11);
  ASSERT_TRUE(open_chunk(key, 3, true, sealed, opened));
  EXPECT_EQ(opened, plain);

  // Another index, the other flag, another key, a flipped bit, a short input.
  Bytes flipped = sealed;
  // Byte 50 is in the ciphertext; the tag takes bytes 100 to 115.
  flipped[50] ^= 1;
  const FileKey other = *file_key_from_bytes(Bytes(32, 0x43));
  const auto open_with = [&](const FileKey& k, std::uint64_t index, bool last, const Bytes& input) {
    return open_chunk(k, index, last, input, opened);
  };
  // The 15 bytes of the last case are fewer than a tag alone. All cases give the same error, so it
  // doesn't tell which part was wrong.
  const std::pair<const char*, Result<void>> refused[] = {
      {"index", open_with(key, 4, true, sealed)},   {"flag", open_with(key, 3, false, sealed)},
      {"key", open_with(other, 3, true, sealed)},   {"flipped", open_with(key, 3, true, flipped)},
      {"short", open_with(key, 3, true, Bytes(15))},
  };
  for (const auto& [name, result] : refused) {
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().to_string(), "the file was altered or the key is wrong") << name;
  }
}

TEST(Chunks, FileKeys) {
  auto key = new_file_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->to_base64().size(), 44u);
  EXPECT_EQ(decode_file_key(key->to_base64())->to_base64(), key->to_base64());
  // 31 and 33 bytes are valid Base64 but lie one below and one above the key size, so the length
  // check has to refuse them.
  EXPECT_EQ(decode_file_key(encode_base64(Bytes(31))).error().to_string(), "invalid file key");
  EXPECT_EQ(decode_file_key(encode_base64(Bytes(33))).error().to_string(), "invalid file key");
  EXPECT_FALSE(decode_file_key("not base64!"));
}

TEST(Chunks, MimeTypesAndPreviews) {
  const std::pair<const char*, const char*> cases[] = {
      {"Photo.JPG", "image/jpeg"},       {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"}, {"trailing.", "application/octet-stream"},
      {"a.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"x.7z", "application/x-7z-compressed"}, {"voice.m4a", "audio/mp4"},
      {"notes.LOG", "text/plain"},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(mime_type_for_name(name), mime) << name;
  FileRef f;
  f.mime = "image/webp";
  EXPECT_TRUE(is_previewable_image(f));
  f.mime = "image/svg+xml";
  EXPECT_FALSE(is_previewable_image(f));
  // The MIME type is compared as written, unlike a name's extension, which matches in either case.
  f.mime = "IMAGE/PNG";
  EXPECT_FALSE(is_previewable_image(f));
}

TEST(Stream, RoundTripAtChunkEdges) {
  const FileKey key = test_key();
  // An empty file, a single byte, one chunk filled exactly, and one byte over, which starts a
  // second chunk.
  for (std::uint64_t size : {std::uint64_t(0), std::uint64_t(1), kChunkSize, kChunkSize + 1}) {
    const Bytes plain = pattern(size);
    Uploaded u = upload(key, plain);
    EXPECT_EQ(u.object.size(), *sealed_size(size));
    EXPECT_EQ(u.digest, to_hex(crypto::sha256(plain)));
    RangeServer server{u.object, {}};
    Bytes out;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    auto done = download_and_decrypt(
        file_for(key, u, size), server.fetcher(),
        [&](ByteView b) {
          out.insert(out.end(), b.begin(), b.end());
          return Result<void>();
        },
        [&](std::uint64_t d, std::uint64_t t) { progress.emplace_back(d, t); });
    ASSERT_TRUE(done) << size << ": " << done.error().to_string();
    EXPECT_EQ(out, plain);
    // This holds for size 0 too: an empty file still reports progress once, as (0, 0).
    EXPECT_EQ(progress.back(), std::make_pair(size, size));
    if (size == kChunkSize + 1) {
      // The second request starts right after the first sealed chunk and asks for the one byte
      // left plus its tag, 1 + 16 = 17.
      EXPECT_EQ(server.asked, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, kSealedChunkSize},
                                                                                    {kSealedChunkSize, 17}}));
    }
    if (size == 0) {
      // The one chunk of an empty file is nothing but its tag.
      EXPECT_EQ(server.asked, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 16}}));
    }
  }
}

TEST(Stream, ReaderThatChangesIsRefused) {
  const FileKey key = test_key();
  const Bytes plain = pattern(1000);
  auto ignore = [](std::uint64_t, ByteView) { return Result<void>(); };
  // Fewer bytes than announced, more than announced, and a reader error.
  auto shorter = encrypt_and_upload(key, 1001, bytes_reader(plain), ignore);
  // After the announced 999 bytes the reader still has one left, which the check for its end
  // finds.
  auto longer = encrypt_and_upload(key, 999, bytes_reader(plain), ignore);
  EXPECT_EQ(shorter.error().to_string(), "the file changed while it was being sent");
  EXPECT_EQ(longer.error().to_string(), "the file changed while it was being sent");
  // The reader's own error must come through as it is, not as a changed file.
  auto broken = encrypt_and_upload(key, 10, [](std::span<std::uint8_t>) -> Result<std::size_t> {
    return fail("reading the file", "Input/output error");
  }, ignore);
  EXPECT_EQ(broken.error().to_string(), "reading the file: Input/output error");
}

TEST(Stream, TamperedObjectsAreRefused) {
  const FileKey key = test_key();
  // With three chunks the first two both carry the flag 0, so their nonces differ in the index
  // alone.
  const std::uint64_t size = 3 * kChunkSize;
  const Bytes plain = pattern(size);
  Uploaded u = upload(key, plain);
  const FileRef good = file_for(key, u, size);

  Bytes swapped = u.object;
  // The swapped chunks hold the same plaintext, so the final digest could not show the exchange;
  // the index in the nonce does.
  std::swap_ranges(swapped.begin(), swapped.begin() + kSealedChunkSize, swapped.begin() + kSealedChunkSize);
  Bytes flipped = u.object;
  flipped[kSealedChunkSize + 5] ^= 0x80;
  // The last chunk comes back one byte short, and its length is checked before it is opened, hence
  // the different error.
  Bytes truncated(u.object.begin(), u.object.end() - 1);
  FileRef upper = good;
  // toupper is undefined for negative values, so the char goes through unsigned char. The digest
  // stays the same number, but it is compared as lower-case text: every chunk opens and only the
  // last check fails.
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  FileRef shorter = good;  // an inner chunk then counts as the last one
  // Two chunks remain, so chunk 1 is opened with the flag set although it was sealed without it.
  shorter.size -= kChunkSize;
  FileRef wrong_key = good;
  wrong_key.key = encode_base64(Bytes(32, 1));

  struct Case {
    const char* name;
    Bytes object;
    FileRef file;
    std::string error;
  };
  const Case cases[] = {
      {"two chunks swapped", swapped, good, "the file was altered or the key is wrong"},
      {"a flipped byte", flipped, good, "the file was altered or the key is wrong"},
      {"a truncated chunk", truncated, good, "the server sent a truncated chunk"},
      {"a wrong key", u.object, wrong_key, "the file was altered or the key is wrong"},
      {"a size short by a chunk", u.object, shorter, "the file was altered or the key is wrong"},
      {"an upper-case fingerprint", u.object, upper, "the file does not match its fingerprint"},
  };
  for (const auto& c : cases) {
    RangeServer server{c.object, {}};
    // No progress function is passed, so a download must also work with an empty one.
    auto done = download_and_decrypt(c.file, server.fetcher(), [](ByteView) { return Result<void>(); }, nullptr);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().to_string(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace vor::core
