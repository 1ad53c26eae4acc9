/*
 * Checks an update package in three parts: its size and digest against the description, the
 * reading of a ZIP into entries, and the entries' names against a layout. make_zip builds the
 * archives in memory, some with header fields overridden, and one test reads what the zip program
 * writes. The tables compare whole error texts, so rewording a message breaks a row here.
 */
#include "update/archive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>

#include "base/base64.h"
#include "base/byte_order.h"
#include "base/file_io.h"
#include "crypto/hash.h"
#include "update/test_folder.h"
#include "update/test_zip.h"

namespace vor::update {
namespace {

using testing::deflate_raw;
using testing::make_zip;
using testing::ZipEntry;

// Gives the error text, or an empty string when the archive reads, so a table row can expect
// success and failure in the same way.
std::string read_error(ByteView archive) {
  auto entries = read_package_archive(archive);
  return entries ? "" : entries.error().to_string();
}

// The bodies of a wrong length have a wrong digest too, yet the size error is expected, so the
// size must be compared first.
TEST(PackageBytes, SizeThenDigest) {
  const Bytes body(200'000, 7);
  ClientPackage package{{0, 2, 41}, "p.zip", to_hex(crypto::sha256(body)), body.size()};
  EXPECT_TRUE(verify_package_bytes(package, body));
  Bytes longer = body;
  longer.push_back(0);
  EXPECT_EQ(verify_package_bytes(package, longer).error().display(), "archive size differs");
  EXPECT_EQ(verify_package_bytes(package, ByteView(body).first(10)).error().display(), "archive size differs");
  Bytes changed = body;
  changed[100] ^= 1;
  EXPECT_EQ(verify_package_bytes(package, changed).error().display(), "archive SHA-256 differs");
}

TEST(PackageArchive, ReadsStoredAndDeflatedEntries) {
  // Past several steps of the inflater's buffer.
  Bytes program(700'000);
  // The i / 1000 term shifts the repeating 256-byte pattern by one every 1000 bytes, so output put
  // in the wrong place is unlikely to compare equal.
  for (std::size_t i = 0; i < program.size(); ++i) program[i] = static_cast<std::uint8_t>(i * 7 + i / 1000);
  auto zip = make_zip({{"vorlith", program}, {"LICENSES.txt", to_bytes("MIT"), 0}});
  auto entries = read_package_archive(zip.bytes);
  ASSERT_TRUE(entries) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "vorlith");
  EXPECT_EQ(*(*entries)[0].content.read(), program);
  EXPECT_EQ(*(*entries)[1].content.read(), to_bytes("MIT"));
  EXPECT_TRUE(check_package_names(linux_layout(), *entries));

  // Only an end record: no entries, which lack the program.
  Bytes only_end(22, 0);
  // Stored low byte first, this gives 50 4B 05 06. The other 18 bytes stay zero and so declare no
  // entries and no comment.
  store_le32(only_end.data(), 0x06054B50);
  EXPECT_TRUE(read_package_archive(only_end)->empty());
  EXPECT_EQ(check_package_names(linux_layout(), {}).error().to_string(), "the update has no vorlith");
}

TEST(PackageArchive, ReadsWhatZipWrites) {
  TestFolder folder;
  ASSERT_TRUE(write_file(folder.path() / "vorlith", std::string(50'000, 'v')));
  ASSERT_TRUE(write_file(folder.path() / "LICENSES.txt", std::string_view("")));
  // Needs zip on the shell's path. The order of the names here is the order of the entries read
  // below.
  const std::string command = "cd " + folder.path().string() + " && zip -q -X p.zip vorlith LICENSES.txt";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto entries = read_package_archive(**read_file(folder.path() / "p.zip"));
  ASSERT_TRUE(entries) << entries.error().to_string();
  EXPECT_EQ(*(*entries)[0].content.read(), Bytes(50'000, 'v'));
  EXPECT_EQ((*entries)[1].content.size(), 0u);
}

// Rows are good archives with a field patched or overridden, or plain bytes that hold no ZIP. The
// value 0xFFFFFFFF, a ZIP64 marker, is expected to count as an ordinary 32-bit size or offset and
// so to fail the usual bounds.
TEST(PackageArchive, BadArchiveTable) {
  const Bytes program(5000, 'p');
  const auto good = make_zip({{"vorlith", program}});
  // Where a local header keeps its name length. It works as an offset into the archive because the
  // first local header starts at byte 0.
  const std::size_t local_name_field = 26;
  // Overwrites bytes in a copy and never grows it, so the patch has to end within the archive.
  auto patched = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
    Bytes copy = good.bytes;
    std::copy(bytes.begin(), bytes.end(), copy.begin() + static_cast<std::ptrdiff_t>(at));
    return copy;
  };
  const Bytes deflated = deflate_raw(program);
  // A directory header whose signature is in the comment, its fixed part past the end.
  auto header_at_the_end = [&] {
    // The literal is split because \x02abc would be read as one long hex escape. Its 7 bytes are
    // far fewer than the 46 of a directory header's fixed part.
    auto zip = make_zip({{"vorlith", program}}, std::string("PK\x01\x02" "abc"));
    // Offset 16 of the end record holds the directory's offset, and end + 22 is the first byte of
    // the comment.
    store_le32(&zip.bytes[zip.end + 16], static_cast<std::uint32_t>(zip.end + 22));
    return zip.bytes;
  };
  // A complete 22-byte end record with four bytes behind it. The reader is expected to take this
  // last record instead of the real one before it, and so to find no entries.
  const std::string later_end_record = "PK\x05\x06" + std::string(18, '\0') + "tail";
  EXPECT_TRUE(read_package_archive(make_zip({{"vorlith", program}}, later_end_record).bytes)->empty());
  // In the rows, offset 16 of the end record is the directory offset; in a directory header, 10 is
  // the compression method and 28 the name length. 21 bytes is one short of the smallest end
  // record.
  struct Case {
    const char* name;
    // Unpacked sizes add up over the entries: 300 MiB twice is 600 MiB, over the limit of 512
    // though neither entry is alone.
    Bytes archive;
    // The UTF-8 errors count the bytes that fitted before the sequence broke: C3 and a bracket
    // give 1, E2 82 and a bracket give 2. ED A0 gives 1, since A0 after ED would encode a
    // surrogate.
    const char* error;  // "" reads
  } cases[] = {
      {"21 bytes", Bytes(21, 0), "not a ZIP archive"},
      {"no end record", Bytes(100, 0), "not a ZIP archive"},
      {"comment holding a later end record", make_zip({{"vorlith", program}}, later_end_record).bytes, ""},
      {"too many entries", make_zip({{"vorlith", program}}, "", 2).bytes, "bad central directory"},
      {"directory offset past the end", patched(good.end + 16, {0xFF, 0xFF, 0xFF, 0x7F}), "bad central directory"},
      {"ZIP64 directory offset", patched(good.end + 16, {0xFF, 0xFF, 0xFF, 0xFF}), "bad central directory"},
      {"header cut by the end", header_at_the_end(), "archive truncated"},
      {"name past the end", patched(good.central + 28, {0xFF, 0xFF}), "archive truncated"},
      {"local offset past the end", make_zip({ZipEntry("vorlith", program).local_at(0xFFFFFFF0)}).bytes, "bad local header"},
      {"local name past the end", patched(local_name_field, {0xFF, 0xFF}), "archive truncated"},
      {"ZIP64 compressed size", make_zip({ZipEntry("vorlith", program).packed(0xFFFFFFFF)}).bytes, "archive truncated"},
      {"ZIP64 sizes", make_zip({ZipEntry("vorlith", program).packed(0xFFFFFFFF).unpacked(0xFFFFFFFF)}).bytes,
       "archive unpacks to more than 512 MiB"},
      {"method 12", patched(good.central + 10, {12, 0}), "vorlith: compression 12 not supported"},
      {"stored sizes differ", make_zip({ZipEntry("vorlith", program, 0).packed(4000)}).bytes, "vorlith: size differs"},
      {"expands beyond its size", make_zip({ZipEntry("vorlith", program).unpacked(4999)}).bytes, "vorlith: size differs"},
      {"expands far beyond its size", make_zip({ZipEntry("vorlith", Bytes(4u << 20, 0)).unpacked(300'000)}).bytes,
       "vorlith: size differs"},
      {"shorter than its size", make_zip({ZipEntry("vorlith", program).unpacked(5001)}).bytes, "vorlith: size differs"},
      {"cut stream", make_zip({ZipEntry("vorlith", program).stored_as(Bytes(deflated.begin(), deflated.end() - 2))}).bytes,
       "incomplete deflate stream"},
      {"corrupt stream", make_zip({ZipEntry("vorlith", program).stored_as(Bytes{0xFF, 0xFF, 0xFF})}).bytes,
       "corrupt deflate stream"},
      {"name not UTF-8", make_zip({{"vor\xC3(lith", program}}).bytes, "invalid utf-8 sequence of 1 bytes from index 3"},
      {"surrogate in the name", make_zip({{"a\xED\xA0\x80", program}}).bytes,
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"name cut in a sequence", make_zip({{"ab\xE2\x82", program}}).bytes, "incomplete utf-8 byte sequence from index 2"},
      {"bad third byte", make_zip({{"\xE2\x82(", program}}).bytes, "invalid utf-8 sequence of 2 bytes from index 0"},
      {"many large entries", make_zip({ZipEntry("a", {}, 0).unpacked(300u << 20), ZipEntry("b", {}, 0).unpacked(300u << 20)}).bytes,
       "archive unpacks to more than 512 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(c.archive), c.error);
  }
}

// Names compare whole and by exact case, so a folder prefix or a capital makes another file. Order
// is free and the licences may be missing, but a repeated name is unexpected.
TEST(PackageArchive, NamesTable) {
  struct Case {
    std::vector<std::string> names;
    const char* error;
  } cases[] = {
      {{"vorlith", "LICENSES.txt"}, ""},
      {{"vorlith"}, ""},
      {{"LICENSES.txt"}, "the update has no vorlith"},
      {{"vorlith", "Vorlith"}, "unexpected file in archive: Vorlith"},
      {{"bin/vorlith"}, "unexpected file in archive: bin/vorlith"},
      {{"vorlith", "vorlith"}, "unexpected file in archive: vorlith"},
      {{"LICENSES.txt", "vorlith", "LICENSES.txt"}, "unexpected file in archive: LICENSES.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<PackageEntry> entries;
    for (const auto& name : c.names) entries.push_back({name, {}});
    auto checked = check_package_names(linux_layout(), entries);
    EXPECT_EQ(checked ? "" : checked.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace vor::update
