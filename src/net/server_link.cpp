/*
 * Holds the session token shared by all users of one ServerLink: each access takes token_mutex_,
 * and a token is checked before it is stored and wiped once replaced, cleared or refused.
 */
#include "net/server_link.h"

#include "base/bytes.h"

namespace vor::net {

bool is_valid_session_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxSessionToken) return false;
  for (unsigned char c : token)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

ServerLink::ServerLink(std::string base_url, std::shared_ptr<const HttpClient> client,
                       std::shared_ptr<const HttpClient> poll_client)
    : base_url_(std::move(base_url)), client_(std::move(client)), poll_client_(std::move(poll_client)) {}

std::optional<std::string> ServerLink::token() const {
  std::lock_guard guard(token_mutex_);
  return token_;
}

Result<void> ServerLink::set_token(std::string token) {
  if (!is_valid_session_token(token)) {
    secure_wipe(token);
    return fail("invalid session token");
  }
  std::optional<std::string> old;
  {
    std::lock_guard guard(token_mutex_);
    // Only the swap needs the lock; the old value is then ours alone and is wiped after the lock
    // is released.
    old = std::exchange(token_, std::move(token));
  }
  if (old) secure_wipe(*old);
  return {};
}

void ServerLink::clear_token() {
  std::optional<std::string> old;
  {
    std::lock_guard guard(token_mutex_);
    old = std::exchange(token_, std::nullopt);
  }
  if (old) secure_wipe(*old);
}

}  // namespace vor::net
