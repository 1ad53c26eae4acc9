// The TLS presentation language as MLS uses it: big-endian integers, vectors
// with a variable-length (1, 2 or 4 byte, minimal) length prefix, optionals
// with a presence byte.
//
// A struct declares its wire fields once with MLS_FIELDS(a, b, c); both codec
// directions come from that line. Structs with a `select` write their own
// write()/read(). A Reader stops at the first fault and keeps its text, so a
// decoder can read straight through and check once at the end.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace vor::mls {

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { u8(std::uint8_t(v >> 8)); u8(std::uint8_t(v)); }
  void u32(std::uint32_t v) { u16(std::uint16_t(v >> 16)); u16(std::uint16_t(v)); }
  void u64(std::uint64_t v) { u32(std::uint32_t(v >> 32)); u32(std::uint32_t(v)); }
  void length(std::size_t n);
  void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void opaque(ByteView b) { length(b.size()); raw(b); }

  // A vector<V>: the elements are written by `body`, then prefixed with their size.
  template <class F>
  void vector(F&& body) {
    Writer inner;
    body(inner);
    opaque(inner.out_);
  }

  template <class... T>
  void fields(const T&... values);

  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}

  bool ok() const { return error_.empty(); }
  bool empty() const { return pos_ >= in_.size(); }
  std::size_t remaining() const { return ok() ? in_.size() - pos_ : 0; }
  const std::string& error() const { return error_; }
  void fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::size_t length();
  ByteView raw(std::size_t n);
  Bytes opaque();
  // The bytes that are left, taken whole.
  ByteView rest();

  // A vector<V>: `element(sub)` runs until the vector's bytes are used up.
  template <class F>
  void vector(F&& element) {
    std::size_t n = length();
    Reader sub(raw(n));
    while (ok() && sub.ok() && !sub.empty()) element(sub);
    if (!sub.ok()) fail(sub.error());
  }

  template <class... T>
  void fields(T&... values);

 private:
  ByteView in_;
  std::size_t pos_ = 0;
  std::string error_;
};

template <class T>
concept WireStruct = requires(const T& c, T& m, Writer& w, Reader& r) {
  c.write(w);
  m.read(r);
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsByteArray : std::false_type {};
template <std::size_t N>
struct IsByteArray<std::array<std::uint8_t, N>> : std::true_type {};

template <class T>
void write_value(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::uint8_t>) w.u8(v);
  else if constexpr (std::is_same_v<T, std::uint16_t>) w.u16(v);
  else if constexpr (std::is_same_v<T, std::uint32_t>) w.u32(v);
  else if constexpr (std::is_same_v<T, std::uint64_t>) w.u64(v);
  else if constexpr (std::is_same_v<T, Bytes>) w.opaque(v);
  else if constexpr (IsByteArray<T>::value) w.raw(v);
  else if constexpr (IsVector<T>::value) {
    w.vector([&](Writer& inner) {
      for (const auto& e : v) write_value(inner, e);
    });
  } else if constexpr (IsOptional<T>::value) {
    w.u8(v ? 1 : 0);
    if (v) write_value(w, *v);
  } else {
    static_assert(WireStruct<T>, "no wire form for this type");
    v.write(w);
  }
}

template <class T>
void read_value(Reader& r, T& v) {
  if constexpr (std::is_same_v<T, std::uint8_t>) v = r.u8();
  else if constexpr (std::is_same_v<T, std::uint16_t>) v = r.u16();
  else if constexpr (std::is_same_v<T, std::uint32_t>) v = r.u32();
  else if constexpr (std::is_same_v<T, std::uint64_t>) v = r.u64();
  else if constexpr (std::is_same_v<T, Bytes>) v = r.opaque();
  else if constexpr (IsByteArray<T>::value) {
    ByteView b = r.raw(v.size());
    if (r.ok()) std::copy(b.begin(), b.end(), v.begin());
  } else if constexpr (IsVector<T>::value) {
    v.clear();
    r.vector([&](Reader& sub) {
      v.emplace_back();
      read_value(sub, v.back());
    });
  } else if constexpr (IsOptional<T>::value) {
    std::uint8_t present = r.u8();
    if (present == 0) {
      v.reset();
    } else if (present == 1) {
      v.emplace();
      read_value(r, *v);
    } else {
      r.fail("invalid optional flag");
    }
  } else {
    static_assert(WireStruct<T>, "no wire form for this type");
    v.read(r);
  }
}

template <class... T>
void Writer::fields(const T&... values) {
  (write_value(*this, values), ...);
}
template <class... T>
void Reader::fields(T&... values) {
  (read_value(*this, values), ...);
}

#define MLS_FIELDS(...)                                            \
  void write(::vor::mls::Writer& w) const { w.fields(__VA_ARGS__); } \
  void read(::vor::mls::Reader& r) { r.fields(__VA_ARGS__); }

template <class T>
Bytes encode(const T& value) {
  Writer w;
  write_value(w, value);
  return w.take();
}

// Decodes a whole encoding: a truncated one or one with bytes left over fails.
template <class T>
Result<T> decode(ByteView bytes) {
  Reader r(bytes);
  T value{};
  read_value(r, value);
  if (!r.ok()) return fail(r.error());
  if (!r.empty()) return fail("trailing bytes");
  return value;
}

}  // namespace vor::mls
