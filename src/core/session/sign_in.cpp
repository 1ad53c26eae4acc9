/*
 * Runs sign-in as separate requests sent with Auth::None, where each answer decides what the
 * caller does next. parse_login_step turns an answer into one of three steps, filling in missing
 * texts but refusing an unknown status. The calls that finish a sign-in go through
 * post_and_establish, so the link's session changes only once the server has answered.
 * login_security_key adds the PRF output after that, because establish empties the slot.
 */
#include "core/session/sign_in.h"

namespace vor::session {
namespace {

using net::Auth;

// The pointer leads into `object` itself, so it is good only while that document lives and isn't
// changed or moved from. Null stands for a missing member, a member of another type and a document
// that is no object.
const std::string* text_member(const json::Document& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

json::Document member_or_null(const json::Document& object, const char* key) {
  if (!object.is_object()) return json::Document();
  auto it = object.find(key);
  return it == object.end() ? json::Document() : *it;
}

Error unexpected_server_answer() { return Error("unexpected answer from the server"); }

// Sets options[name] = value; null options become an object holding it.
json::Document with_member(json::Document options, const char* name, json::Document value) {
  // Only null is turned into an object. An array or a text is returned as it came, since indexing
  // it by name would throw.
  if (options.is_null()) options = json::Document::object();
  if (options.is_object()) options[name] = std::move(value);
  return options;
}

Result<json::Document> post(const SessionLink& link, std::string_view path, const json::Document& body) {
  return net::api_post(link, path, body, Auth::None);
}

// A failed request returns before establish, so a session already in the link survives it.
Result<SessionUser> post_and_establish(SessionLink& link, std::string_view path, const json::Document& body) {
  auto answer = post(link, path, body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return link.establish(*answer);
}

}  // namespace

Result<LoginStep> parse_login_step(const json::Document& answer) {
  const std::string* status = text_member(answer, "status");
  auto text_or_empty = [&](const char* key) {
    const std::string* text = text_member(answer, key);
    return text ? *text : std::string();
  };
  if (status && *status == "totp_required") return TotpRequired{text_or_empty("token")};
  if (status && *status == "setup_required") {
    // Only a JSON true counts; a missing member or a text such as "yes" means false.
    auto needs = member_or_null(answer, "needs_password");
    const std::string* method = text_member(answer, "method");
    return SetupRequired{text_or_empty("setup_token"), needs.is_boolean() && needs.get<bool>(), method ? *method : "key"};
  }
  if (status && *status == "key_required") {
    json::Document options = member_or_null(answer, "options");
    // A salt replaces whatever "vorPrf" held: {"challenge":"c","vorPrf":1} with salt "s" becomes
    // {"challenge":"c","vorPrf":{"salt":"s"}}. Without a text salt the options stay as the server
    // sent them.
    if (const std::string* salt = text_member(answer, "history_salt"))
      options = with_member(std::move(options), "vorPrf", json::Document{{"salt", *salt}});
    // Kept optional, unlike the token, so that the caller can tell a missing setup token from an
    // empty one.
    const std::string* setup_token = text_member(answer, "setup_token");
    return KeyRequired{std::move(options), text_or_empty("token"),
                       setup_token ? std::optional<std::string>(*setup_token) : std::nullopt};
  }
  return std::unexpected(unexpected_server_answer());
}

json::Document add_prf_request(const json::Document& options) {
  return with_member(options, "vorPrf", json::Document::object());
}

Result<AuthState> fetch_auth_state(const SessionLink& link) {
  net::ApiCall call;
  call.path = "/auth/state";
  call.auth = Auth::None;
  auto answer = net::send_call(link, call);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return net::decode_answer_with<AuthState>(*answer, auth_state_from_json);
}

Result<LoginStep> login_password(const SessionLink& link, std::string_view password) {
  auto answer = post(link, "/auth/login", {{"password", password}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return parse_login_step(*answer);
}

Result<LoginStep> login_quick(const SessionLink& link) {
  auto answer = post(link, "/auth/login/quick", json::Document::object());
  if (!answer) return std::unexpected(std::move(answer.error()));
  // parse_login_step would also accept the TOTP and set-up steps, so they are ruled out here
  // first.
  const std::string* status = text_member(*answer, "status");
  if (!status || *status != "key_required") return std::unexpected(unexpected_server_answer());
  return parse_login_step(*answer);
}

Result<SessionUser> login_totp(SessionLink& link, std::string_view token, std::string_view code) {
  return post_and_establish(link, "/auth/login/totp", {{"code", code}, {"token", token}});
}

Result<SessionUser> login_security_key(SessionLink& link, std::string_view token, const json::Document& options,
                                       webauthn::SecurityKeyBackend& backend) {
  auto credential = backend.get_assertion(options);
  if (!credential) return std::unexpected(std::move(credential.error()));
  // Must run before the credential is moved into the request: it takes out the PRF output, which
  // stays on this device.
  webauthn::PrfResult prf = webauthn::prf_result(*credential);
  const std::string* id = text_member(*credential, "id");
  // A copy, because `id` points into the credential that the next statement moves away.
  std::string credential_id = id ? *id : std::string();
  auto user = post_and_establish(link, "/auth/login/key", {{"credential", std::move(*credential)}, {"token", token}});
  if (!user) return user;
  // Has to follow the sign-in, as establish would empty the slot again. Without an output the slot
  // stays empty, and a refused sign-in returns above with the old slot intact.
  if (prf.prf) link.set_prf_slot(std::move(credential_id), std::move(*prf.prf));
  return user;
}

Result<SessionUser> setup_account(SessionLink& link, std::string_view setup_token,
                                  const std::optional<std::string>& password, std::string_view attachment,
                                  std::string_view key_name, webauthn::SecurityKeyBackend& backend) {
  // An absent password is sent as an empty text, so the request has the same members either way.
  auto begun = post(link, "/auth/setup/begin",
                    {{"attachment", attachment}, {"password", password.value_or("")}, {"setup_token", setup_token}});
  if (!begun) return std::unexpected(std::move(begun.error()));
  auto credential = backend.make_credential(add_prf_request(member_or_null(*begun, "options")));
  if (!credential) return std::unexpected(std::move(credential.error()));
  // Called for its effect on the credential alone. The result is dropped, so a set-up leaves the
  // link's PRF slot empty.
  webauthn::prf_result(*credential);  // what the server must not see
  // The token of the first answer goes back as the JSON value it was, or as null when the answer
  // had none.
  return post_and_establish(link, "/auth/setup/finish",
                            {{"credential", std::move(*credential)}, {"name", key_name}, {"setup_token", setup_token},
                             {"token", member_or_null(*begun, "token")}});
}

// Leaves the link unchanged; the session comes only from finish_totp_setup with the same setup
// token and a code.
Result<TotpSecret> begin_totp_setup(const SessionLink& link, std::string_view setup_token,
                                    const std::optional<std::string>& password) {
  net::ApiCall call;
  call.method = "POST";
  call.path = "/auth/setup/totp/begin";
  call.auth = Auth::None;
  call.json = json::Document{{"password", password.value_or("")}, {"setup_token", setup_token}};
  auto answer = net::send_call(link, call);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return net::decode_answer_with<TotpSecret>(*answer, totp_secret_from_json);
}

Result<SessionUser> finish_totp_setup(SessionLink& link, std::string_view setup_token, std::string_view code) {
  return post_and_establish(link, "/auth/setup/totp/finish", {{"code", code}, {"setup_token", setup_token}});
}

// The request goes out while the link still has its token; clearing first would leave nothing to
// log out with. Its result is ignored so that the local session ends even when the server can't be
// reached.
void logout(SessionLink& link) {
  (void)net::post_json_expect_ok(link, "/auth/logout", json::Document::object());
  link.clear();
}

}  // namespace vor::session
