// The signed-in user's account: proving it again before a change, security
// keys, password, avatars; the session description; access to the server's
// administration pages; and the self-updater's two requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/json.h"
#include "core/session/session_link.h"
#include "identity/webauthn/webauthn.h"

namespace vor::session {

// Without a code the server may ask for one: the ApiError "totp_required"
// on field "code" with status 0, made here; call again with the code.
Result<void> request_admin_access(const SessionLink& link, const std::optional<std::string>& code,
                                  webauthn::SecurityKeyBackend& backend);

struct AdminAnswer {
  net::Headers headers;  // only the page headers the window may see, names in lower case
  Bytes body;
  std::uint16_t status = 0;
};
// Forwards an administration window request to "/admin" + path ("invalid
// path" unless it begins with one "/" and stays below /admin). Every status
// comes back unchanged; an answer over `max_body` fails.
Result<AdminAnswer> proxy_admin_request(const SessionLink& link, std::string_view method, std::string_view path,
                                        const net::Headers& headers, const std::optional<Bytes>& body,
                                        std::size_t max_body);

Result<void> run_account_verification(const SessionLink& link, std::string_view password,
                                      const std::optional<std::string>& code, webauthn::SecurityKeyBackend& backend);
// The finish answer as the server gave it.
Result<json::Document> register_security_key(const SessionLink& link, std::string_view key_name, bool platform,
                                             webauthn::SecurityKeyBackend& backend);
// "invalid key id" unless the id is URL-safe Base64 letters.
Result<void> delete_security_key(const SessionLink& link, std::string_view key_id);
Result<void> update_password(const SessionLink& link, std::string_view new_password);

// The answer's "avatar_at" when it is a text.
Result<std::optional<std::string>> upload_avatar(const SessionLink& link, ByteView image);
Result<void> delete_avatar(const SessionLink& link);
// "invalid user id" unless hexadecimal digits and "-"; none when there is no avatar.
Result<std::optional<Bytes>> fetch_user_avatar(const SessionLink& link, std::string_view user_id);

// GET /session, described by the device certificate, without the session header.
Result<json::Document> fetch_session(const SessionLink& link);

struct UpdateInfo {
  Bytes release;
  Bytes signature;
};
// None when the server has no release for the platform (204).
Result<std::optional<UpdateInfo>> fetch_update_info(const SessionLink& link, std::string_view platform);
// "invalid update file name" unless [A-Za-z0-9._-]+ without a leading dot;
// net's "answer too large" once the body passes `max_bytes`.
Result<Bytes> download_update_file(const SessionLink& link, std::string_view file_name, std::string_view platform,
                                   std::size_t max_bytes);

}  // namespace vor::session
