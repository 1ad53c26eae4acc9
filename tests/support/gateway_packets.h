// The gateway's side of the tunnel, written by hand for the stack's tests:
// IPv4 packets from the gateway to our address, and what the stack sent read
// back from its queue.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_order.h"
#include "tunnel/netstack/netstack.h"

namespace vor::test {

inline std::uint16_t internet_checksum(const std::uint8_t* data, std::size_t size, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += std::uint32_t{data[i]} << 8 | data[i + 1];
  if (size % 2 != 0) sum += std::uint32_t{data[size - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Where a hand-made packet goes: from the gateway to our tunnel address.
struct GatewayLeg {
  netstack::Ipv4Address gateway;
  netstack::Ipv4Address ours;
};

// An IPv4 header of `protocol` for `payload_size` bytes behind it.
inline Bytes gateway_ip_packet(const GatewayLeg& leg, std::uint8_t protocol, std::size_t payload_size) {
  Bytes packet(20 + payload_size, 0);
  std::uint8_t* ip = packet.data();
  ip[0] = 0x45;
  store_be16(ip + 2, static_cast<std::uint32_t>(packet.size()));
  ip[8] = 64;
  ip[9] = protocol;
  store_be32(ip + 12, leg.gateway.value);
  store_be32(ip + 16, leg.ours.value);
  store_be16(ip + 10, internet_checksum(ip, 20));
  return packet;
}

inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

struct TcpFields {
  std::uint16_t from_port = 443;
  std::uint16_t to_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 65535;
  std::size_t payload = 0;  // bytes of data
  int window_scale = -1;    // on a SYN, the window scale option when 0 or more
};

// SACK blocks [left, right), at most four.
using SackBlocks = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// A segment from the gateway, with an MSS option (and the window scale
// asked for) on a SYN and its SACK blocks.
inline Bytes gateway_segment(const GatewayLeg& leg, const TcpFields& f, const SackBlocks& sack = {}) {
  const bool syn = (f.flags & kSyn) != 0;
  const std::size_t syn_options = syn ? 4 + (f.window_scale >= 0 ? 4 : 0) : 0;
  const std::size_t options = syn_options + (sack.empty() ? 0 : 4 + 8 * sack.size());
  const std::size_t tcp_size = 20 + options + f.payload;
  Bytes packet = gateway_ip_packet(leg, 6, tcp_size);
  std::uint8_t* tcp = packet.data() + 20;
  store_be16(tcp, f.from_port);
  store_be16(tcp + 2, f.to_port);
  store_be32(tcp + 4, f.seq);
  store_be32(tcp + 8, f.ack);
  tcp[12] = static_cast<std::uint8_t>(((tcp_size - f.payload) / 4) << 4);
  tcp[13] = f.flags;
  store_be16(tcp + 14, f.window);
  if ((f.flags & kSyn) != 0) {
    tcp[20] = 2;
    tcp[21] = 4;
    store_be16(tcp + 22, netstack::kMtu - 40);
    if (f.window_scale >= 0) {
      tcp[24] = 1;  // a NOP aligns it
      tcp[25] = 3;
      tcp[26] = 3;
      tcp[27] = static_cast<std::uint8_t>(f.window_scale);
    }
  }
  if (!sack.empty()) {
    std::uint8_t* option = tcp + 20 + syn_options;
    option[0] = 1;  // two NOPs align the blocks
    option[1] = 1;
    option[2] = 5;
    option[3] = static_cast<std::uint8_t>(2 + 8 * sack.size());
    for (std::size_t i = 0; i < sack.size(); ++i) {
      store_be32(option + 4 + 8 * i, sack[i].first);
      store_be32(option + 8 + 8 * i, sack[i].second);
    }
  }
  const std::uint32_t pseudo = (leg.gateway.value >> 16) + (leg.gateway.value & 0xffff) + (leg.ours.value >> 16) +
                               (leg.ours.value & 0xffff) + 6 + static_cast<std::uint32_t>(tcp_size);
  store_be16(tcp + 16, internet_checksum(tcp, tcp_size, pseudo));
  return packet;
}

// A UDP datagram from the gateway's `from_port` (checksum 0: none, as IPv4 allows).
inline Bytes gateway_datagram(const GatewayLeg& leg, std::uint16_t from_port, std::uint16_t to_port,
                              std::string_view payload) {
  Bytes packet = gateway_ip_packet(leg, 17, 8 + payload.size());
  std::uint8_t* udp = packet.data() + 20;
  store_be16(udp, from_port);
  store_be16(udp + 2, to_port);
  store_be16(udp + 4, static_cast<std::uint32_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), udp + 8);
  return packet;
}

// A TCP segment the stack sent.
struct Segment {
  std::uint16_t from_port = 0;
  std::uint16_t to_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::size_t length = 0;  // payload bytes
  std::uint16_t window = 0;  // as sent, before scaling
};

// Every TCP segment the stack has sent since the last call (its queue emptied).
inline std::vector<Segment> sent_segments(netstack::Interface& stack) {
  std::vector<Segment> out;
  for (const Bytes& packet : stack.send_queue()) {
    const std::size_t ip = (packet[0] & 15) * 4u;
    if (packet[9] != 6) continue;
    const std::size_t header = (packet[ip + 12] >> 4) * 4u;
    const std::size_t total = load_be16(&packet[2]);
    out.push_back({load_be16(&packet[ip]), load_be16(&packet[ip + 2]), load_be32(&packet[ip + 4]),
                   load_be32(&packet[ip + 8]), packet[ip + 13], total - ip - header, load_be16(&packet[ip + 14])});
  }
  stack.send_queue().clear();
  return out;
}

}  // namespace vor::test
