/*
 * Computes and checks the two MACs that end a handshake message, and seals and opens the cookie
 * reply that supplies the key of the second. The mac1 returned by write_macs has to be kept by the
 * sender, since open_cookie_reply needs it to authenticate the answer. The cookie obtained that
 * way is then passed to write_macs for a later message.
 */
#include "tunnel/wireguard/cookie.h"

#include <algorithm>

#include "crypto/crypto.h"

namespace vor::wireguard {

Mac write_macs(std::span<std::uint8_t> message, const Key& receiver_mac1_key, const std::optional<Cookie>& cookie) {
  // The message must hold at least the 32 bytes of both MACs. In a 148-byte initiation mac1 covers
  // bytes 0 to 115 and mac2 bytes 0 to 131.
  const std::size_t mac1_at = message.size() - 2 * MacSize;
  const std::size_t mac2_at = message.size() - MacSize;
  Mac mac1 = mac(receiver_mac1_key, message.first(mac1_at));
  std::copy(mac1.begin(), mac1.end(), message.begin() + static_cast<std::ptrdiff_t>(mac1_at));
  Mac mac2{};
  // mac2 also covers mac1, so mac1 must already be in place.
  if (cookie) mac2 = mac(*cookie, message.first(mac2_at));
  std::copy(mac2.begin(), mac2.end(), message.begin() + static_cast<std::ptrdiff_t>(mac2_at));
  return mac1;
}

bool mac1_valid(ByteView message, const Key& own_mac1_key) {
  // Checked first, as the unsigned subtraction below would wrap on a shorter message.
  if (message.size() < 2 * MacSize) return false;
  const std::size_t mac1_at = message.size() - 2 * MacSize;
  Mac expected = mac(own_mac1_key, message.first(mac1_at));
  return crypto::constant_time_equal(expected, message.subspan(mac1_at, MacSize));
}

Result<Cookie> open_cookie_reply(std::span<const std::uint8_t, MessageCookieReplySize> reply, const Key& peer_cookie_key,
                                 const Mac& answered_mac1) {
  if (reply[0] != MessageCookieReplyType) return fail("not a cookie reply");
  ByteView nonce(&reply[8], CookieNonceSize);
  ByteView sealed(&reply[32], MacSize + AeadTagSize);
  // The mac1 is the associated data: a reply made for another message fails here.
  auto opened = crypto::xchacha20poly1305_open(peer_cookie_key, nonce, answered_mac1, sealed);
  if (!opened) return fail("cookie reply does not authenticate");
  Cookie cookie{};
  std::copy_n(opened->begin(), MacSize, cookie.begin());
  return cookie;
}

Result<Bytes> seal_cookie_reply(std::uint32_t receiver_index, const Cookie& cookie, const Key& own_cookie_key,
                                const Mac& answered_mac1) {
  Bytes reply(MessageCookieReplySize, 0);
  reply[0] = MessageCookieReplyType;
  store_le32(&reply[4], receiver_index);
  if (auto ok = fill_random(std::span(&reply[8], CookieNonceSize)); !ok) return fail(std::move(ok.error()));
  auto sealed = crypto::xchacha20poly1305_seal(own_cookie_key, ByteView(&reply[8], CookieNonceSize), answered_mac1, cookie);
  if (!sealed) return fail(std::move(sealed.error()));
  // The 16-byte cookie and its 16-byte tag fill bytes 32 to 63 exactly.
  std::copy(sealed->begin(), sealed->end(), reply.begin() + 32);
  return reply;
}

}  // namespace vor::wireguard
