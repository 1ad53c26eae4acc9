/*
 * Keeps the sign-in state of a device and hands out copies of it. An answer is checked before
 * anything is stored; then token, user and an emptied PRF slot follow one another, each under a
 * lock of its own. No function here holds two of these locks at once, so they need no locking
 * order among themselves.
 */
#include "core/session/session_link.h"

#include <utility>

namespace vor::session {

std::optional<SessionUser> SessionLink::user() const {
  std::lock_guard guard(user_mutex_);
  return user_;
}

std::optional<PrfSlot> SessionLink::prf_slot() const {
  std::lock_guard guard(prf_mutex_);
  return prf_slot_;
}

Result<SessionUser> SessionLink::establish(const json::Document& answer) {
  auto token = answer.is_object() ? answer.find("session_token") : answer.end();
  if (!answer.is_object() || token == answer.end() || !token->is_string()) return fail("no session");
  if (!net::is_valid_session_token(token->get_ref<const std::string&>())) return fail("invalid session token");
  auto user_value = answer.find("user");
  auto user = session_user_from_value(user_value == answer.end() ? json::Document() : *user_value);
  if (!user) return std::unexpected(std::move(user.error()));

  // The token goes first because storing it can still fail; user and PRF slot are then as they
  // were.
  auto stored = set_token(token->get<std::string>());
  if (!stored) return std::unexpected(std::move(stored.error()));
  {
    std::lock_guard guard(user_mutex_);
    user_ = *user;
  }
  // Declared outside the locked block, so the old secret is destroyed only after the mutex is free
  // again.
  std::optional<PrfSlot> old;
  {
    std::lock_guard guard(prf_mutex_);
    old = std::exchange(prf_slot_, std::nullopt);
  }
  return *user;
}

void SessionLink::set_prf_slot(std::string credential_id, SecretBytes output) {
  std::optional<PrfSlot> slot = PrfSlot{std::move(credential_id), std::move(output)};
  std::optional<PrfSlot> old;
  {
    std::lock_guard guard(prf_mutex_);
    old = std::exchange(prf_slot_, std::move(slot));
  }
}  // `old` is wiped as it goes

void SessionLink::clear() {
  clear_token();
  {
    std::lock_guard guard(user_mutex_);
    user_.reset();
  }
  std::optional<PrfSlot> old;
  {
    std::lock_guard guard(prf_mutex_);
    old = std::exchange(prf_slot_, std::nullopt);
  }
}

}  // namespace vor::session
