// The sliding window of received transport counters: a counter is accepted
// once, and only while it is no more than the window behind the greatest one
// seen. Checked after the message authenticates.
#pragma once

#include <array>
#include <cstdint>

namespace vor::wireguard {

class ReplayWindow {
 public:
  static constexpr std::uint64_t kBlocks = 32;
  static constexpr std::uint64_t kWindow = (kBlocks - 1) * 64;  // 1984 counters behind the greatest

  // Whether the counter may still be accepted (not seen, not too old).
  bool may_accept(std::uint64_t counter) const;
  // Marks the counter as seen; false when it was seen or is too old.
  bool accept(std::uint64_t counter);

 private:
  std::array<std::uint64_t, kBlocks> blocks_{};
  std::uint64_t greatest_ = 0;
  bool any_ = false;
};

}  // namespace vor::wireguard
