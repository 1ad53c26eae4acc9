/*
 * Carries CTAP requests over HID by splitting each message into fixed-size reports and joining the
 * reports of the answer. ctaphid_init has to run first: it obtains a channel number over the
 * broadcast channel and moves the device into a CtapHidChannel. Each exchange on that channel then
 * sends one CBOR request and waits for its answer. Waiting is bounded by an absolute deadline
 * handed down to read_packet, so keep-alives and skipped packets never extend it.
 */
#include "identity/ctap2/ctaphid.h"

#include <algorithm>

#include "base/base.h"
#include "identity/ctap2/status.h"
#include "identity/webauthn/webauthn.h"

namespace vor::ctap2 {
namespace {

using namespace std::chrono_literals;

void put_channel(Bytes& packet, std::uint32_t channel) {
  store_be32(packet.data(), channel);
}

std::uint32_t channel_of(ByteView packet) {
  return load_be32(packet.data());
}

}  // namespace

Result<void> ctaphid_send(hid::HidDevice& device, std::uint32_t channel, std::uint8_t command, ByteView payload) {
  // The header has 16 bits for the length, and sequence numbers must stay below 0x80 to differ
  // from a command byte.
  if (payload.size() > kMaxHidMessage) return fail("message too long for CTAPHID");
  Bytes packet(hid::kReportSize, 0);
  put_channel(packet, channel);
  // The high bit marks an initial packet; continuation packets carry a plain sequence number in
  // the same byte.
  packet[4] = command | 0x80;
  // Big-endian length of the whole message, not of this packet: 300 bytes give 0x01, 0x2C.
  packet[5] = static_cast<std::uint8_t>(payload.size() >> 8);
  packet[6] = static_cast<std::uint8_t>(payload.size());
  std::size_t taken = std::min(payload.size(), kInitPayload);
  std::copy_n(payload.begin(), taken, packet.begin() + 7);
  if (auto ok = device.write(packet); !ok) return ok;
  for (std::uint8_t seq = 0; taken < payload.size(); ++seq) {
    // Keeps the channel but clears the rest, so a short last packet carries no bytes of the one
    // before.
    std::fill(packet.begin() + 4, packet.end(), 0);
    packet[4] = seq;
    const std::size_t n = std::min(payload.size() - taken, kContPayload);
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(taken), n, packet.begin() + 5);
    taken += n;
    if (auto ok = device.write(packet); !ok) return ok;
  }
  return {};
}

Result<Bytes> read_packet(hid::HidDevice& device, Deadline deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return fail(key_error("key_timeout", "the security key did not answer in time"));
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Short reads let the loop recheck the deadline. The cast truncates, so 0.4 ms left would
    // become 0 without the lower bound of 1 ms.
    auto packet = device.read(std::clamp<std::chrono::milliseconds>(remaining, 1ms, 250ms));
    if (!packet) return fail(packet.error());
    if (!*packet) continue;
    // Callers index header and payload bytes unchecked, relying on this exact size.
    if ((*packet)->size() != hid::kReportSize) return fail("HID report of " + std::to_string((*packet)->size()) + " bytes");
    return std::move(**packet);
  }
}

Result<std::pair<std::uint8_t, Bytes>> ctaphid_receive(hid::HidDevice& device, std::uint32_t channel, Deadline deadline,
                                                       ExchangeObserver* observer) {
  bool cancel_sent = false;
  for (;;) {
    auto packet = read_packet(device, deadline);
    if (!packet) return fail(packet.error());
    const Bytes& p = *packet;
    if (channel_of(p) != channel || !(p[4] & 0x80)) continue;
    const std::uint8_t command = p[4];
    if (command == kHidKeepAlive) {
      if (observer) {
        observer->keep_alive(p[7]);
        // Cancellation is noticed only when a keep-alive arrives and is sent once; the loop then
        // goes on waiting for the key's final answer.
        if (!cancel_sent && observer->is_cancelled()) {
          cancel_sent = true;
          if (auto ok = ctaphid_send(device, channel, kHidCancel, {}); !ok) return fail(ok.error());
        }
      }
      continue;
    }
    const std::size_t total = (std::size_t{p[5]} << 8) | p[6];
    if (total > kMaxHidMessage) return fail("CTAPHID message too long");
    // Taking at most the announced length drops the zero padding of a short message.
    Bytes payload(p.begin() + 7, p.begin() + 7 + static_cast<std::ptrdiff_t>(std::min(total, kInitPayload)));
    for (std::uint8_t seq = 0; payload.size() < total;) {
      auto next = read_packet(device, deadline);
      if (!next) return fail(next.error());
      const Bytes& c = *next;
      // Packets of other channels may come in between and do not advance the sequence.
      if (channel_of(c) != channel) continue;
      if (c[4] != seq) return fail("CTAPHID: continuation packet out of sequence");
      ++seq;
      const std::size_t n = std::min(total - payload.size(), kContPayload);
      payload.insert(payload.end(), c.begin() + 5, c.begin() + 5 + static_cast<std::ptrdiff_t>(n));
    }
    return std::pair{command, std::move(payload)};
  }
}

Result<std::unique_ptr<CtapHidChannel>> ctaphid_init(std::unique_ptr<hid::HidDevice> device) {
  auto nonce = webauthn::random_bytes(8);
  if (!nonce) return fail(nonce.error());
  if (auto ok = ctaphid_send(*device, kBroadcastChannel, kHidInit, *nonce); !ok) return fail(ok.error());
  const Deadline deadline = Clock::now() + 3s;
  for (;;) {
    auto answer = ctaphid_receive(*device, kBroadcastChannel, deadline, nullptr);
    if (!answer) return fail(answer.error());
    const auto& [command, payload] = *answer;
    // Other programs' answers also arrive on the broadcast channel, so only the echoed nonce
    // identifies ours. The size test comes first to keep the comparison and the channel bytes 8 to
    // 11 in bounds.
    if (command != kHidInit || payload.size() <= 16 || !std::equal(nonce->begin(), nonce->end(), payload.begin())) continue;
    const std::uint32_t channel = channel_of(ByteView(payload).subspan(8, 4));
    return std::make_unique<CtapHidChannel>(std::move(device), channel);
  }
}

Result<Bytes> ctaphid_cbor(CtapHidChannel& channel, ByteView request, Deadline deadline, ExchangeObserver* observer) {
  if (auto ok = ctaphid_send(channel.device(), channel.channel(), kHidCbor, request); !ok) return fail(ok.error());
  for (;;) {
    auto answer = ctaphid_receive(channel.device(), channel.channel(), deadline, observer);
    if (!answer) return fail(answer.error());
    auto& [command, payload] = *answer;
    if (command == kHidCbor) return std::move(payload);
    // An error packet without payload is reported as 0x00; any other command is ignored and the
    // wait continues.
    if (command == kHidError) return fail("security key error 0x" + hex_byte(payload.empty() ? 0 : payload[0]));
  }
}

Result<Bytes> CtapHidChannel::exchange(ByteView request, Deadline deadline, ExchangeObserver* observer) {
  return ctaphid_cbor(*this, request, deadline, observer);
}

}  // namespace vor::ctap2
