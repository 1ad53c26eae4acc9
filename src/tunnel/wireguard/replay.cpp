/*
 * Keeps one bit per counter in a ring of 64-bit blocks, at block counter / 64 modulo kBlocks.
 * accept runs may_accept before changing anything, and zeroes the blocks the greatest counter
 * moves into, so bits from an earlier lap never count as seen.
 */
#include "tunnel/wireguard/replay.h"

#include "tunnel/wireguard/constants.h"

namespace vor::wireguard {

bool ReplayWindow::may_accept(std::uint64_t counter) const {
  if (counter >= RejectAfterMessages) return false;
  if (!any_ || counter > greatest_) return true;
  // With greatest_ 2048 in slot 0, counter 64 is 1984 behind and still owns slot 1.
  if (greatest_ - counter > kWindow) return false;
  const std::uint64_t block = (counter / 64) % kBlocks;
  return (blocks_[block] & (1ull << (counter % 64))) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter) {
  if (!may_accept(counter)) return false;
  if (!any_ || counter > greatest_) {
    const std::uint64_t first = any_ ? greatest_ / 64 + 1 : counter / 64;
    const std::uint64_t last = counter / 64;
    // Clear the blocks the window slides over (all of them after a long jump).
    if (!any_ || last - (greatest_ / 64) >= kBlocks) {
      blocks_.fill(0);
    } else {
      for (std::uint64_t b = first; b <= last; ++b) blocks_[b % kBlocks] = 0;
    }
    greatest_ = counter;
    any_ = true;
  }
  blocks_[(counter / 64) % kBlocks] |= 1ull << (counter % 64);
  return true;
}

}  // namespace vor::wireguard
