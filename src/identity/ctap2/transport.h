// One CTAP2 request and its answer over some way of reaching a security key,
// and the host's source of such transports.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"

namespace vor::ctap2 {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// What the caller of an exchange wants to hear while the key works.
class ExchangeObserver {
 public:
  virtual ~ExchangeObserver() = default;
  // 1: processing, 2: waiting for the user's touch.
  virtual void keep_alive(std::uint8_t status) = 0;
  virtual bool is_cancelled() = 0;
  // NFC: true when the tag left the field, false when it is back.
  virtual void tag_lost(bool lost) = 0;
};

class CtapTransport {
 public:
  virtual ~CtapTransport() = default;
  // Command byte and CBOR parameters in; status byte and CBOR out.
  virtual Result<Bytes> exchange(ByteView request, Deadline deadline, ExchangeObserver* observer) = 0;
};

class TransportSource {
 public:
  virtual ~TransportSource() = default;
  // A present key, none when there is none now. Returns promptly.
  virtual Result<std::unique_ptr<CtapTransport>> poll() = 0;
  // Called once at the end of every ceremony.
  virtual void finish() = 0;
};

}  // namespace vor::ctap2
