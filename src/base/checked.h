// Integer arithmetic and conversions that report overflow instead of
// wrapping: none when the exact result does not fit.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <utility>

namespace vor {

template <std::integral T>
std::optional<T> checked_add(T a, T b) {
  T out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::integral T>
std::optional<T> checked_sub(T a, T b) {
  T out;
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::integral T>
std::optional<T> checked_mul(T a, T b) {
  T out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// The same value in another integer type, when it fits.
template <std::integral To, std::integral From>
std::optional<To> checked_cast(From value) {
  if (!std::in_range<To>(value)) return std::nullopt;
  return static_cast<To>(value);
}

inline std::optional<std::uint64_t> to_u64(std::int64_t value) { return checked_cast<std::uint64_t>(value); }
inline std::optional<std::int64_t> to_i64(std::uint64_t value) { return checked_cast<std::int64_t>(value); }

}  // namespace vor
