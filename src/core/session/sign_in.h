// Sign-in: a password, then the step the server names (a TOTP code, a
// security key, or the set-up of a new account), or a security key alone.
// Every path that succeeds ends in SessionLink::establish. The steps keep no
// state here: each returns what the server asked for next, and the caller
// hands the values back in the next call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "core/session/session_link.h"
#include "identity/webauthn/webauthn.h"
#include "records/records.h"

namespace vor::session {

struct TotpRequired {
  std::string token;
};
struct SetupRequired {
  std::string setup_token;
  bool needs_password = false;
  std::string method;  // "totp" for an authenticator app, anything else a security key
};
struct KeyRequired {
  json::Document options;  // extended with the PRF request when the server gave a history salt
  std::string token;
  std::optional<std::string> setup_token;
};
using LoginStep = std::variant<TotpRequired, SetupRequired, KeyRequired>;

// "unexpected answer from the server" for an unknown or missing status.
Result<LoginStep> parse_login_step(const json::Document& answer);
// A copy of the creation options with "vorPrf" set to {} (null options
// become an object holding only it; options of another kind stay as they are).
json::Document add_prf_request(const json::Document& options);

Result<AuthState> fetch_auth_state(const SessionLink& link);
Result<LoginStep> login_password(const SessionLink& link, std::string_view password);
// Only a "key_required" answer is a step here.
Result<LoginStep> login_quick(const SessionLink& link);
Result<SessionUser> login_totp(SessionLink& link, std::string_view token, std::string_view code);
// A PRF output of the key (32 bytes) is kept in the link's PRF slot.
Result<SessionUser> login_security_key(SessionLink& link, std::string_view token, const json::Document& options,
                                       webauthn::SecurityKeyBackend& backend);
// `attachment`: "platform" or "cross-platform".
Result<SessionUser> setup_account(SessionLink& link, std::string_view setup_token,
                                  const std::optional<std::string>& password, std::string_view attachment,
                                  std::string_view key_name, webauthn::SecurityKeyBackend& backend);
Result<TotpSecret> begin_totp_setup(const SessionLink& link, std::string_view setup_token,
                                    const std::optional<std::string>& password);
Result<SessionUser> finish_totp_setup(SessionLink& link, std::string_view setup_token, std::string_view code);
// Tells the server when there is a session, then empties the session
// whatever the server said. Never fails.
void logout(SessionLink& link);

}  // namespace vor::session
