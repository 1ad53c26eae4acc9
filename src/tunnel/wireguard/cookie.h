// mac1 and mac2 of handshake messages, and the cookie a loaded peer hands out
// in a cookie reply.
#pragma once

#include <optional>
#include <span>

#include "tunnel/wireguard/constants.h"
#include "tunnel/wireguard/noise.h"

namespace vor::wireguard {

using Cookie = std::array<std::uint8_t, MacSize>;

// Writes mac1 (under the receiver's mac1 key) and mac2 (under the cookie,
// when there is a fresh one, else zeros) into the last 32 bytes of `message`.
// Returns mac1, which a cookie reply to this message is bound to.
Mac write_macs(std::span<std::uint8_t> message, const Key& receiver_mac1_key, const std::optional<Cookie>& cookie);

// Whether mac1 of a handshake message sent to us is right.
bool mac1_valid(ByteView message, const Key& own_mac1_key);

// Opens a cookie reply with the peer's cookie key and the mac1 of the message
// it answers.
Result<Cookie> open_cookie_reply(std::span<const std::uint8_t, MessageCookieReplySize> reply, const Key& peer_cookie_key,
                                 const Mac& answered_mac1);

// Builds a cookie reply as a peer under load would (used by tests).
Result<Bytes> seal_cookie_reply(std::uint32_t receiver_index, const Cookie& cookie, const Key& own_cookie_key,
                                const Mac& answered_mac1);

}  // namespace vor::wireguard
