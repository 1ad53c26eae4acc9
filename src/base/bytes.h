// Byte strings and their wiping.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vor {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string to_text(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }
inline ByteView as_bytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
// The bytes seen as text, without a copy (for secrets read in place).
inline std::string_view as_text(ByteView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Overwrites memory with zeros in a way the compiler can't drop.
void secure_wipe(void* data, std::size_t size);
inline void secure_wipe(Bytes& bytes) { secure_wipe(bytes.data(), bytes.size()); }
inline void secure_wipe(std::string& text) { secure_wipe(text.data(), text.size()); }

// Bytes that are wiped when they are released or replaced: for keys, PRF
// outputs and decrypted key files.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) { secure_wipe(bytes_); bytes_ = other.bytes_; }
    return *this;
  }
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) { secure_wipe(bytes_); bytes_ = std::move(other.bytes_); other.bytes_.clear(); }
    return *this;
  }
  ~SecretBytes() { secure_wipe(bytes_); }

  ByteView view() const { return bytes_; }
  const Bytes& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  Bytes bytes_;
};

}  // namespace vor
