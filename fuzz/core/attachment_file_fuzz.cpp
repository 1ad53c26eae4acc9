// A file a peer sends: the FileRef of its message (what a peer wrote) and the
// server's object of sealed chunks. Input: a 2-byte big-endian length, the
// FileRef's JSON text of that length, then the object.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "base/base.h"
#include "core/attachments/attachments.h"
#include "records/records.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vor;
  if (size < 2) return 0;
  const std::size_t ref_size = std::min<std::size_t>(load_be16(data), size - 2);
  const std::string_view ref_text = as_text(ByteView(data + 2, ref_size));
  const ByteView object(data + 2 + ref_size, size - 2 - ref_size);

  auto document = json::parse_document(ref_text);
  if (!document) return 0;
  auto file = file_ref_from_value(*document);
  if (!file) return 0;

  // Whatever the name, the file lands directly inside the chosen folder.
  const std::filesystem::path folder = "/downloads";
  const auto path = core::attachment_file_path(folder, *file);
  check(path.parent_path() == folder);
  check(!path.filename().empty() && path.filename() != "." && path.filename() != "..");
  (void)core::is_previewable_image(*file);

  std::uint64_t written = 0;
  std::uint64_t reported = 0;
  const auto fetch = [&](std::uint64_t, std::uint64_t offset, std::uint64_t length) -> Result<Bytes> {
    if (offset >= object.size()) return Bytes();
    const auto part = object.subspan(offset, std::min<std::uint64_t>(length, object.size() - offset));
    return Bytes(part.begin(), part.end());
  };
  const auto write = [&](ByteView bytes) -> Result<void> {
    written += bytes.size();
    return {};
  };
  auto done = core::download_and_decrypt(*file, fetch, write, [&](std::uint64_t sofar, std::uint64_t total) {
    check(sofar <= total);
    reported = sofar;
  });
  // Never more than the FileRef announced is written, and a download that
  // went through wrote exactly that.
  check(written <= file->size && reported == written);
  if (done) check(written == file->size);
  return 0;
}
