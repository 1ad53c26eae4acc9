// The server link of a signed-in device: the request frame's link plus the
// session that sign-in leaves in it, the signed-in user and the security
// key's PRF output of the last security-key sign-in (from which the history
// backup derives its wrap key). The connection builds on it.
//
// Each field has its own lock, held only to read, copy or replace it; the
// fields change one after the other, so a reader may briefly see a new token
// with the old user.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/json.h"
#include "net/net.h"
#include "records/records.h"

namespace vor::session {

// The size of a security key's PRF output that the history backup can use;
// an output of another size is kept and refused there, with its size.
inline constexpr std::size_t kPrfOutputSize = 32;

struct PrfSlot {
  std::string credential_id;
  SecretBytes output;
};

class SessionLink : public net::ServerLink {
 public:
  using net::ServerLink::ServerLink;

  std::optional<SessionUser> user() const;
  std::optional<PrfSlot> prf_slot() const;

  // Stores the token and user of an answer that ends a sign-in: its
  // "session_token" must be a text ("no session"), a valid token ("invalid
  // session token") and "user" a SessionUser; nothing is stored when any of
  // these fails. Empties the PRF slot.
  Result<SessionUser> establish(const json::Document& answer);
  // Keeps the output whatever its size; the old one is wiped.
  void set_prf_slot(std::string credential_id, SecretBytes output);
  // Empties token, user and PRF slot, in that order.
  void clear();

 private:
  mutable std::mutex user_mutex_;
  std::optional<SessionUser> user_;
  mutable std::mutex prf_mutex_;
  std::optional<PrfSlot> prf_slot_;
};

}  // namespace vor::session
