/*
 * Turns Value trees into canonical CBOR bytes and parses CBOR back into them. Encoding recurses
 * through encode_into, which writes a head with put_head and then the content; a map's keys are
 * encoded on their own first so that canonical_less can sort them. Decoding goes from decode
 * through decode_prefix to one Reader, whose value() recurses over the input and moves a shared
 * position forward. Lengths are checked against the bytes left before memory is reserved for them.
 */
#include "identity/cbor/cbor.h"

#include <algorithm>
#include <limits>

namespace vor::cbor {
namespace {

enum Major : std::uint8_t { kUnsigned = 0, kNegative = 1, kBytes = 2, kText = 3, kArray = 4, kMap = 5, kTag = 6, kSimple = 7 };

// The major type takes the top three bits. The low five hold n itself below 24, or 24 to 27 to
// announce 1, 2, 4 or 8 big-endian bytes. An unsigned 500 is 0x1F4 and gives 19 01 F4.
void put_head(Bytes& out, std::uint8_t major, std::uint64_t n) {
  const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<std::uint8_t>(m | n));
  } else if (n <= 0xFF) {
    out.push_back(m | 24);
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(m | 25);
    for (int s = 8; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  } else if (n <= 0xFFFFFFFFu) {
    out.push_back(m | 26);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  } else {
    out.push_back(m | 27);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  }
}

// Canonical key order: compare the encoded keys, shorter first, then bytewise.
// The first byte carries the major type, so that order also groups types.
bool canonical_less(const Bytes& a, const Bytes& b) {
  // Both arguments are complete encodings, so a first byte exists. 24 (18 18) sorts before -1 (20)
  // although it is longer, because the type is compared before the length.
  if ((a[0] >> 5) != (b[0] >> 5)) return (a[0] >> 5) < (b[0] >> 5);
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace

// Adding 1 before negating keeps the smallest int64 from overflowing: -2^63 becomes magnitude 2^63
// - 1. For -25 the magnitude is 24.
Value::Value(std::int64_t v)
    : data_(v < 0 ? Integer{true, static_cast<std::uint64_t>(-(v + 1))} : Integer{false, static_cast<std::uint64_t>(v)}) {}

// Arrays and maps sit behind a pointer because Value is incomplete inside its own variant. Copies
// of a Value share the same container, which the accessors hand out only as const.
Value::Value(Array a) : data_(std::make_shared<Array>(std::move(a))) {}
Value::Value(Map m) : data_(std::make_shared<Map>(std::move(m))) {}

const Array* Value::array() const {
  auto p = std::get_if<std::shared_ptr<Array>>(&data_);
  return p ? p->get() : nullptr;
}

const Map* Value::map() const {
  auto p = std::get_if<std::shared_ptr<Map>>(&data_);
  return p ? p->get() : nullptr;
}

std::optional<bool> Value::boolean() const {
  if (auto b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::int64() const {
  auto i = integer();
  // One bound serves both signs: the largest magnitude let through, 2^63 - 1, gives -1 - m =
  // -2^63, the smallest int64.
  if (!i || i->magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  const auto m = static_cast<std::int64_t>(i->magnitude);
  return i->negative ? -1 - m : m;
}

std::optional<std::uint64_t> Value::uint64() const {
  auto i = integer();
  if (!i || i->negative) return std::nullopt;
  return i->magnitude;
}

// Arrays and maps need their own branches, since comparing the variants would compare the shared
// pointers and call equal contents in two containers different.
bool Value::operator==(const Value& other) const {
  if (data_.index() != other.data_.index()) return false;
  if (is_array()) return *array() == *other.array();
  if (is_map()) return *map() == *other.map();
  return data_ == other.data_;
}

Map::Map(std::initializer_list<std::pair<Value, Value>> entries) {
  for (const auto& [k, v] : entries) set(k, v);
}

// A replaced entry keeps its place in the list. Keys stay unique this way, which Map::operator==
// depends on.
Map& Map::set(Value key, Value value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return *this;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
  return *this;
}

// The result points into entries_, so a later set that adds an entry can leave it dangling.
const Value* Map::find(const Value& key) const {
  for (const auto& entry : entries_)
    if (entry.first == key) return &entry.second;
  return nullptr;
}
const Value* Map::find(std::int64_t key) const { return find(Value(key)); }
const Value* Map::find(std::string_view key) const { return find(Value(key)); }

// Entry order does not count. With equal sizes and unique keys, finding each entry of one map in
// the other is enough.
bool Map::operator==(const Map& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (const auto& [k, v] : entries_) {
    const Value* o = other.find(k);
    if (!o || !(*o == v)) return false;
  }
  return true;
}

// Appends to out without clearing it, so a caller can put its own bytes first, as ctap2_command
// does with the command byte.
void encode_into(const Value& value, Bytes& out) {
  if (value.is_null()) {
    // Null and the booleans are whole values in one byte of major type 7: 7 << 5 is 0xE0, plus 22
    // for null, 21 for true and 20 for false.
    out.push_back(0xF6);
  } else if (auto b = value.boolean()) {
    out.push_back(*b ? 0xF5 : 0xF4);
  } else if (auto i = value.integer()) {
    put_head(out, i->negative ? kNegative : kUnsigned, i->magnitude);
  } else if (auto bytes = value.bytes()) {
    put_head(out, kBytes, bytes->size());
    out.insert(out.end(), bytes->begin(), bytes->end());
  } else if (auto text = value.text()) {
    put_head(out, kText, text->size());
    out.insert(out.end(), text->begin(), text->end());
  } else if (auto array = value.array()) {
    put_head(out, kArray, array->size());
    for (const auto& item : *array) encode_into(item, out);
  } else if (auto map = value.map()) {
    std::vector<std::pair<Bytes, const Value*>> encoded;
    encoded.reserve(map->size());
    // The values are only pointed to here and are encoded after the sort, straight into out.
    for (const auto& [k, v] : map->entries()) encoded.emplace_back(encode(k), &v);
    std::stable_sort(encoded.begin(), encoded.end(),
                     [](const auto& a, const auto& b) { return canonical_less(a.first, b.first); });
    put_head(out, kMap, encoded.size());
    for (const auto& [k, v] : encoded) {
      out.insert(out.end(), k.begin(), k.end());
      encode_into(*v, out);
    }
  }
}

Bytes encode(const Value& value) {
  Bytes out;
  encode_into(value, out);
  return out;
}

// Recursive-descent reader over a borrowed view. Nested calls share pos_, which only moves forward
// and never passes the end of in_.
class Reader {
 public:
  Reader(ByteView input, DecodeOptions options) : in_(input), options_(options) {}

  Result<Value> value(std::size_t depth) {
    if (pos_ >= in_.size()) return fail("unexpected end of CBOR data");
    const std::uint8_t initial = in_[pos_++];
    const std::uint8_t major = initial >> 5;
    const std::uint8_t info = initial & 0x1F;
    // Settled before argument() is called, because the low five bits of this major type pick a
    // value here and are not a number or length.
    if (major == kSimple) {
      switch (info) {
        case 20: return Value(false);
        case 21: return Value(true);
        case 22: return Value(Null{});
        case 25: case 26: case 27: return fail("CBOR floating-point values are not supported");
        case 31: return fail("indefinite-length CBOR is not allowed");
        default: return fail("unsupported CBOR simple value " + std::to_string(info));
      }
    }
    if (major == kTag) return fail("CBOR tags are not supported");
    auto n = argument(info);
    if (!n) return std::unexpected(n.error());
    switch (major) {
      case kUnsigned: return Value(Integer{false, *n});
      case kNegative: return Value(Integer{true, *n});
      case kBytes:
      case kText: {
        // Subtracting from the size avoids pos_ + *n, which could wrap for a length near 2^64.
        if (*n > in_.size() - pos_) return fail("CBOR string runs past the end of the data");
        const auto* start = in_.data() + pos_;
        pos_ += static_cast<std::size_t>(*n);
        if (major == kBytes) return Value(Bytes(start, start + *n));
        std::string text(as_text(ByteView(start, static_cast<std::size_t>(*n))));
        if (!valid_utf8(text)) return fail("CBOR text is not UTF-8");
        return Value(std::move(text));
      }
      case kArray: {
        // The outermost container is at depth 0, so a limit of 16 allows sixteen nested levels and
        // refuses the seventeenth. Scalars are not limited.
        if (depth >= options_.max_depth) return fail("CBOR nested too deeply");
        // Every item takes at least one byte, which bounds the reservation.
        if (*n > in_.size() - pos_) return fail("CBOR array runs past the end of the data");
        Array items;
        items.reserve(static_cast<std::size_t>(*n));
        for (std::uint64_t k = 0; k < *n; ++k) {
          auto item = value(depth + 1);
          if (!item) return item;
          items.push_back(std::move(*item));
        }
        return Value(std::move(items));
      }
      default: {  // kMap
        if (depth >= options_.max_depth) return fail("CBOR nested too deeply");
        // An entry takes at least two bytes, one for the key and one for the value, so five bytes
        // left can hold no more than two entries.
        if (*n > (in_.size() - pos_) / 2) return fail("CBOR map runs past the end of the data");
        Map map;
        Bytes previous_key;
        for (std::uint64_t k = 0; k < *n; ++k) {
          // Marks where the key starts so that its bytes as received, not a new encoding, are
          // compared for order.
          const std::size_t key_start = pos_;
          auto key = value(depth + 1);
          if (!key) return key;
          Bytes key_bytes(in_.begin() + static_cast<std::ptrdiff_t>(key_start), in_.begin() + static_cast<std::ptrdiff_t>(pos_));
          // Compares decoded values, so in lenient mode 01 and 18 01 count as the same key.
          if (map.find(*key)) return fail("repeated CBOR map key");
          // The first key is skipped because previous_key is still empty and canonical_less reads
          // its first byte.
          if (options_.canonical && k > 0 && !canonical_less(previous_key, key_bytes))
            return fail("CBOR map keys are not in canonical order");
          previous_key = std::move(key_bytes);
          auto item = value(depth + 1);
          if (!item) return item;
          // Added directly, as the search above has already ruled out an equal key.
          map.entries_.emplace_back(std::move(*key), std::move(*item));
        }
        return Value(std::move(map));
      }
    }
  }

  std::size_t position() const { return pos_; }

 private:
  Result<std::uint64_t> argument(std::uint8_t info) {
    if (info < 24) return info;
    if (info == 31) return fail("indefinite-length CBOR is not allowed");
    if (info > 27) return fail("malformed CBOR head");
    const std::size_t width = std::size_t{1} << (info - 24);
    if (width > in_.size() - pos_) return fail("unexpected end of CBOR data");
    std::uint64_t n = 0;
    for (std::size_t k = 0; k < width; ++k) n = (n << 8) | in_[pos_++];
    if (options_.canonical) {
      // The number must be too big for the next smaller form. 18 17 fails because 23 fits the
      // initial byte, and 19 00 FF fails because 255 fits one byte.
      const bool shortest = (width == 1 && n >= 24) || (width == 2 && n > 0xFF) ||
                            (width == 4 && n > 0xFFFF) || (width == 8 && n > 0xFFFFFFFFu);
      if (!shortest) return fail("CBOR integer or length not in its shortest form");
    }
    return n;
  }

  static bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      std::size_t len;
      std::uint32_t cp;
      if (c < 0x80) { ++i; continue; }
      if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
      else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
      else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
      else return false;
      if (i + len > s.size()) return false;
      for (std::size_t k = 1; k < len; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (d & 0x3F);
      }
      // Smallest code point for each sequence length, indexed by len. C0 80 decodes to 0 in two
      // bytes, below 0x80, and is refused as overlong. Surrogates and values above 0x10FFFF are
      // refused as well.
      const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      i += len;
    }
    return true;
  }

  ByteView in_;
  DecodeOptions options_;
  std::size_t pos_ = 0;
};

Result<std::pair<Value, std::size_t>> decode_prefix(ByteView input, DecodeOptions options) {
  Reader reader(input, options);
  auto value = reader.value(0);
  if (!value) return std::unexpected(value.error());
  return std::pair{std::move(*value), reader.position()};
}

Result<Value> decode(ByteView input, DecodeOptions options) {
  auto result = decode_prefix(input, options);
  if (!result) return std::unexpected(result.error());
  if (result->second != input.size()) return fail("trailing bytes after the CBOR value");
  return std::move(result->first);
}

}  // namespace vor::cbor
