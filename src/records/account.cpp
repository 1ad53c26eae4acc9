/*
 * Reads and writes the account records through the generic JSON functions. Two readers parse text
 * themselves, while the session user is taken from a document the caller has already parsed.
 */
#include "records/account.h"

#include "records/json_forms.h"

namespace vor {

Result<AuthState> auth_state_from_json(std::string_view text) { return json::from_text<AuthState>(text); }
Result<TotpSecret> totp_secret_from_json(std::string_view text) { return json::from_text<TotpSecret>(text); }
Result<SessionUser> session_user_from_value(const json::Document& value) {
  return json::from_document<SessionUser>(value);
}

std::string auth_state_to_json(const AuthState& state) { return json::to_text(state); }
std::string totp_secret_to_json(const TotpSecret& secret) { return json::to_text(secret); }

}  // namespace vor
