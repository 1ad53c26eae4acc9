// ZIP archives made in the tests, laid out field by field so that any
// field can be made wrong.
#pragma once

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace vor::update::testing {

inline Bytes deflate_raw(ByteView data) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&stream, data.size()));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// One entry as the ZIP writer lays it out; fields can be overridden to make
// the bad archives of the table.
struct ZipEntry {
  ZipEntry(std::string name, Bytes content, std::uint16_t method = 8)
      : name(std::move(name)), content(std::move(content)), method(method) {}
  ZipEntry packed(std::uint32_t size) && { packed_size = size; return std::move(*this); }
  ZipEntry unpacked(std::uint32_t size) && { unpacked_size = size; return std::move(*this); }
  ZipEntry local_at(std::uint32_t offset) && { local_offset = offset; return std::move(*this); }
  ZipEntry stored_as(Bytes bytes) && { data = std::move(bytes); return std::move(*this); }

  std::string name;
  Bytes content;
  std::uint16_t method;
  std::optional<std::uint32_t> packed_size, unpacked_size, local_offset;
  std::optional<Bytes> data;  // the stored bytes, instead of the content's own
};

struct ZipLayout {
  Bytes bytes;
  std::size_t central = 0;  // where the central directory starts
  std::size_t end = 0;      // where the end record starts
};

inline ZipLayout make_zip(const std::vector<ZipEntry>& entries, std::string_view comment = "",
                   std::optional<std::uint16_t> count = std::nullopt) {
  Bytes out, central;
  auto put16 = [](Bytes& b, std::uint16_t v) { b.push_back(v & 0xFF); b.push_back(v >> 8); };
  auto put32 = [](Bytes& b, std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF); };
  for (const ZipEntry& e : entries) {
    const Bytes data = e.data ? *e.data : (e.method == 8 ? deflate_raw(e.content) : e.content);
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034B50);
    for (int i = 0; i < 11; ++i) put16(out, 0);  // version, flags, method, time, date, CRC, sizes: not read
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, 3);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), {'x', 'y', 'z'});
    out.insert(out.end(), data.begin(), data.end());
    put32(central, 0x02014B50);
    put16(central, 20); put16(central, 20); put16(central, 0);
    put16(central, e.method);
    put16(central, 0); put16(central, 0);
    put32(central, 0xDEADBEEF);  // CRC-32: never checked
    put32(central, e.packed_size.value_or(static_cast<std::uint32_t>(data.size())));
    put32(central, e.unpacked_size.value_or(static_cast<std::uint32_t>(e.content.size())));
    put16(central, static_cast<std::uint16_t>(e.name.size()));
    put16(central, 2); put16(central, 1);
    put16(central, 0); put16(central, 0); put32(central, 0);
    put32(central, e.local_offset.value_or(offset));
    central.insert(central.end(), e.name.begin(), e.name.end());
    central.insert(central.end(), {0, 0, 'c'});
  }
  ZipLayout zip;
  zip.central = out.size();
  out.insert(out.end(), central.begin(), central.end());
  zip.end = out.size();
  put32(out, 0x06054B50);
  put16(out, 0); put16(out, 0);
  put16(out, count.value_or(static_cast<std::uint16_t>(entries.size())));
  put16(out, count.value_or(static_cast<std::uint16_t>(entries.size())));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, static_cast<std::uint32_t>(zip.central));
  put16(out, static_cast<std::uint16_t>(comment.size()));
  out.insert(out.end(), comment.begin(), comment.end());
  zip.bytes = std::move(out);
  return zip;
}

// A sound archive of deflated entries.
inline Bytes zip_of(const std::vector<std::pair<std::string, Bytes>>& files) {
  std::vector<ZipEntry> entries;
  for (const auto& [name, content] : files) entries.emplace_back(name, content);
  return make_zip(entries).bytes;
}

}  // namespace vor::update::testing
