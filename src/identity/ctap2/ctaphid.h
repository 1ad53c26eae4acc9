// CTAPHID framing of CTAP2 messages over 64-byte HID reports.
//
//   initialisation: cid(4) | cmd|0x80 (1) | bcnt(2, big-endian) | 57 payload bytes
//   continuation:   cid(4) | seq 0..127 (1)                     | 59 payload bytes
//
// so a message holds at most 57 + 128 * 59 = 7609 bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "identity/ctap2/transport.h"
#include "platform/hid/hid.h"

namespace vor::ctap2 {

constexpr std::uint8_t kHidInit = 0x86;
constexpr std::uint8_t kHidCbor = 0x90;
constexpr std::uint8_t kHidCancel = 0x91;
constexpr std::uint8_t kHidKeepAlive = 0xBB;
constexpr std::uint8_t kHidError = 0xBF;
constexpr std::uint32_t kBroadcastChannel = 0xFFFFFFFF;
constexpr std::size_t kInitPayload = 57;
constexpr std::size_t kContPayload = 59;
constexpr std::size_t kMaxHidMessage = kInitPayload + 128 * kContPayload;

// A channel allocated on a device; its exchange is ctaphid_cbor.
class CtapHidChannel : public CtapTransport {
 public:
  CtapHidChannel(std::unique_ptr<hid::HidDevice> device, std::uint32_t channel)
      : device_(std::move(device)), channel_(channel) {}
  Result<Bytes> exchange(ByteView request, Deadline deadline, ExchangeObserver* observer) override;
  hid::HidDevice& device() { return *device_; }
  std::uint32_t channel() const { return channel_; }

 private:
  std::unique_ptr<hid::HidDevice> device_;
  std::uint32_t channel_;
};

// Allocates a channel with INIT on the broadcast channel (3 s to answer).
Result<std::unique_ptr<CtapHidChannel>> ctaphid_init(std::unique_ptr<hid::HidDevice> device);
Result<Bytes> ctaphid_cbor(CtapHidChannel& channel, ByteView request, Deadline deadline, ExchangeObserver* observer);
Result<void> ctaphid_send(hid::HidDevice& device, std::uint32_t channel, std::uint8_t command, ByteView payload);
// The next whole message on the channel; keep-alives go to the observer, and a
// cancel request from it sends one CANCEL.
Result<std::pair<std::uint8_t, Bytes>> ctaphid_receive(hid::HidDevice& device, std::uint32_t channel, Deadline deadline,
                                                       ExchangeObserver* observer);
// One packet, in read slices of at most 250 ms until the deadline.
Result<Bytes> read_packet(hid::HidDevice& device, Deadline deadline);

}  // namespace vor::ctap2
