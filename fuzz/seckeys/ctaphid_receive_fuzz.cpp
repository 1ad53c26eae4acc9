// CTAPHID reassembly on arbitrary packet streams: the input is cut into
// 64-byte reports that a device hands out one by one; receiving must end
// with a message or an error, never read out of bounds or loop.
#include <algorithm>
#include <cstdlib>
#include <deque>

#include "identity/ctap2/ctaphid.h"

namespace {

class StreamDevice : public vor::hid::HidDevice {
 public:
  explicit StreamDevice(vor::ByteView input) {
    for (std::size_t at = 0; at < input.size(); at += 64) {
      vor::Bytes packet(64, 0);
      std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), std::min<std::size_t>(64, input.size() - at), packet.begin());
      packets_.push_back(std::move(packet));
    }
  }
  vor::Result<void> write(vor::ByteView packet) override {
    if (packet.size() != 64) std::abort();
    return {};
  }
  vor::Result<std::optional<vor::Bytes>> read(std::chrono::milliseconds) override {
    if (packets_.empty()) return vor::fail("end of input");
    vor::Bytes p = std::move(packets_.front());
    packets_.pop_front();
    return std::optional<vor::Bytes>(std::move(p));
  }

 private:
  std::deque<vor::Bytes> packets_;
};

struct Observer : vor::ctap2::ExchangeObserver {
  void keep_alive(std::uint8_t) override {}
  bool is_cancelled() override { return true; }
  void tag_lost(bool) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vor::ByteView input(data, size);
  // The first four bytes choose the channel the receiver expects.
  const std::uint32_t channel = size >= 4 ? (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                                (std::uint32_t{data[2]} << 8) | data[3]
                                          : vor::ctap2::kBroadcastChannel;
  StreamDevice device(input);
  Observer observer;
  const auto deadline = vor::ctap2::Clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto message = vor::ctap2::ctaphid_receive(device, channel, deadline, &observer);
    if (!message) break;
    if (message->second.size() > vor::ctap2::kMaxHidMessage) std::abort();
  }
  return 0;
}
