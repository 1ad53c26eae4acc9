// Every protocol constant in one place, under the protocol's own names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vor::wireguard {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

inline constexpr std::uint64_t RekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t RejectAfterMessages = ~0ull - (1ull << 13);  // 2^64 - 2^13 - 1
inline constexpr Duration RekeyAfterTime = 120s;
inline constexpr Duration RejectAfterTime = 180s;
inline constexpr Duration RekeyAttemptTime = 90s;
inline constexpr Duration RekeyTimeout = 5s;
inline constexpr Duration KeepaliveTimeout = 10s;
inline constexpr Duration CookieRefreshTime = 120s;
// Received sessions are rekeyed once they reach this age, so that the
// initiator's new session exists before the old one is rejected.
inline constexpr Duration RekeyAfterTimeReceiving = RejectAfterTime - KeepaliveTimeout - RekeyTimeout;
// Without a new session for this long every key and handshake is erased.
inline constexpr Duration ZeroKeysAfter = RejectAfterTime * 3;
// Random extra wait added to each handshake retransmission.
inline constexpr Duration RekeyTimeoutJitterMax = 333ms;

inline constexpr std::uint8_t MessageInitiationType = 1;
inline constexpr std::uint8_t MessageResponseType = 2;
inline constexpr std::uint8_t MessageCookieReplyType = 3;
inline constexpr std::uint8_t MessageTransportType = 4;

inline constexpr std::size_t MessageInitiationSize = 148;
inline constexpr std::size_t MessageResponseSize = 92;
inline constexpr std::size_t MessageCookieReplySize = 64;
inline constexpr std::size_t MessageTransportHeaderSize = 16;
inline constexpr std::size_t MessageTransportMinSize = MessageTransportHeaderSize + 16;
inline constexpr std::size_t MessageKeepaliveSize = MessageTransportMinSize;

inline constexpr std::size_t KeySize = 32;
inline constexpr std::size_t MacSize = 16;
inline constexpr std::size_t AeadTagSize = 16;
inline constexpr std::size_t TimestampSize = 12;
inline constexpr std::size_t CookieNonceSize = 24;
inline constexpr std::size_t PaddingMultiple = 16;

// Packets waiting for a session while a handshake runs.
inline constexpr std::size_t MaxQueuedPackets = 1024;

}  // namespace vor::wireguard
