// The server's answers about a user's account during sign-in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vor {

// GET /auth/state
struct AuthState {
  std::string username;
  std::string display_name;
  bool has_password = false;
  std::uint32_t key_count = 0;
  bool registration_open = false;
  std::string rp_id;
  std::string allowed_authenticators;
  std::uint32_t password_min = 0;
  std::uint32_t min_keys = 0;
  bool has_totp = false;
  bool password_must_change = false;
  std::optional<bool> platform_allowed;
  bool passwordless = false;
  bool operator==(const AuthState&) const = default;
};

// POST /auth/setup/totp/begin
struct TotpSecret {
  std::string secret;
  std::string uri;
  std::string issuer;
  std::string account;
  bool operator==(const TotpSecret&) const = default;
};

// The `user` member of an answer that ends a sign-in.
struct SessionUser {
  std::string id;
  std::string username;
  std::string display_name;
  bool operator==(const SessionUser&) const = default;
};

// An answer without body reaches these readers as the text "null", which they refuse.
Result<AuthState> auth_state_from_json(std::string_view text);
Result<TotpSecret> totp_secret_from_json(std::string_view text);
Result<SessionUser> session_user_from_value(const json::Document& value);

// The forms handed to the user interface (`platform_allowed` as null when absent).
std::string auth_state_to_json(const AuthState& state);
std::string totp_secret_to_json(const TotpSecret& secret);

}  // namespace vor
