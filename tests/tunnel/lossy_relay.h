// A UDP relay in the test process between the tunnel and the peer: it drops
// a share of the datagrams and delays the rest, from a fixed seed, so a run
// can be repeated. Can also be paused, which drops everything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "tunnel/socket_address.h"

namespace vor::tunnel::testing {

struct RelayConditions {
  double loss = 0.0;  // each direction
  std::chrono::milliseconds delay{0};  // each direction
  std::uint32_t seed = 1;
};

class LossyRelay {
 public:
  LossyRelay(SocketAddress peer, RelayConditions conditions);
  ~LossyRelay();
  bool ok() const { return ok_; }
  // "127.0.0.1:port": what the tunnel uses as its endpoint.
  std::string endpoint() const;
  std::uint64_t forwarded() const { return forwarded_.load(); }
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  void run();
  SocketAddress peer_;
  RelayConditions conditions_;
  Fd client_side_, peer_side_;
  SocketAddress listen_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> forwarded_{0}, dropped_{0};
  bool ok_ = false;
  std::thread thread_;
};

}  // namespace vor::tunnel::testing
