// A small CBOR codec for the security-key protocol: integers, byte and text
// strings, arrays, maps, booleans and null. Maps are always written in the
// canonical order security keys insist on (major type, then encoded length,
// then bytes of the encoded key), so the order in which code adds entries never
// reaches the wire. The reader refuses indefinite lengths, tags, floating-point
// values and repeated map keys; in canonical mode it also refuses any encoding
// that the writer would not have produced.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace vor::cbor {

class Value;
using Array = std::vector<Value>;

// An integer as CBOR carries it: a sign and a 64-bit magnitude, so that
// every value of both major types 0 and 1 fits (-2^64 .. 2^64-1).
struct Integer {
  bool negative = false;  // the value is -1 - magnitude
  std::uint64_t magnitude = 0;
  bool operator==(const Integer&) const = default;
};

class Map;

struct Null {
  bool operator==(const Null&) const = default;
};

class Value {
 public:
  Value() : data_(Null{}) {}
  Value(Null) : data_(Null{}) {}
  Value(bool b) : data_(b) {}
  Value(int v) : Value(static_cast<std::int64_t>(v)) {}
  Value(unsigned v) : data_(Integer{false, v}) {}
  Value(std::int64_t v);
  Value(std::uint64_t v) : data_(Integer{false, v}) {}
  Value(Integer v) : data_(v) {}
  Value(Bytes b) : data_(std::move(b)) {}
  Value(ByteView b) : data_(Bytes(b.begin(), b.end())) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(Array a);
  Value(Map m);

  bool is_integer() const { return std::holds_alternative<Integer>(data_); }
  bool is_bytes() const { return std::holds_alternative<Bytes>(data_); }
  bool is_text() const { return std::holds_alternative<std::string>(data_); }
  bool is_array() const { return std::holds_alternative<std::shared_ptr<Array>>(data_); }
  bool is_map() const { return std::holds_alternative<std::shared_ptr<Map>>(data_); }
  bool is_bool() const { return std::holds_alternative<bool>(data_); }
  bool is_null() const { return std::holds_alternative<Null>(data_); }

  // Typed views; nullptr / none when the value is of another kind.
  const Integer* integer() const { return std::get_if<Integer>(&data_); }
  const Bytes* bytes() const { return std::get_if<Bytes>(&data_); }
  const std::string* text() const { return std::get_if<std::string>(&data_); }
  const Array* array() const;
  const Map* map() const;
  std::optional<bool> boolean() const;
  // The integer when it fits the type.
  std::optional<std::int64_t> int64() const;
  std::optional<std::uint64_t> uint64() const;

  bool operator==(const Value& other) const;

 private:
  std::variant<Null, bool, Integer, Bytes, std::string, std::shared_ptr<Array>, std::shared_ptr<Map>> data_;
};

// Map entries in the order they were read or set; written canonically.
class Map {
 public:
  Map() = default;
  Map(std::initializer_list<std::pair<Value, Value>> entries);

  // Replaces the value of an existing equal key.
  Map& set(Value key, Value value);
  const Value* find(const Value& key) const;
  const Value* find(std::int64_t key) const;
  const Value* find(std::string_view key) const;
  const Value* find(const char* key) const { return find(std::string_view(key)); }

  const std::vector<std::pair<Value, Value>>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool operator==(const Map&) const;

 private:
  friend class Reader;
  std::vector<std::pair<Value, Value>> entries_;
};


// The encoding of a value; encoding into memory cannot fail.
Bytes encode(const Value& value);
void encode_into(const Value& value, Bytes& out);

struct DecodeOptions {
  // Refuse what a canonical writer would not produce: longer-than-needed
  // heads and map keys out of canonical order.
  bool canonical = false;
  // Arrays and maps nested deeper than this are refused.
  std::size_t max_depth = 16;
};

// Exactly one value filling the input.
Result<Value> decode(ByteView input, DecodeOptions options = {});
// One value at the start of the input, with the number of bytes it took.
Result<std::pair<Value, std::size_t>> decode_prefix(ByteView input, DecodeOptions options = {});

}  // namespace vor::cbor
