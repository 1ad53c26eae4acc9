/*
 * Carries the user's account, admin and update requests to the server over a SessionLink, keeping
 * no state between calls. Key ids, user ids, update file names and admin paths are checked before
 * they become part of a request path, and a failed step ends the function with its error. The
 * security-key flows run in two steps: the options from a begin call go to the backend, and the
 * resulting credential goes back in a finish call with the token from the same begin. The session
 * and update requests are sent with Auth::None.
 */
#include "core/session/account.h"

#include <algorithm>
#include <array>

#include "base/base64.h"
#include "base/ascii.h"
#include "core/session/sign_in.h"

namespace vor::session {
namespace {

using namespace std::chrono_literals;
using net::Auth;

// Ten minutes, set in place of the call's default timeout for the one request that fetches a whole
// update file.
constexpr auto kUpdateDownloadTimeout = 600'000ms;

// Gives null both for a missing member and for an answer that isn't an object, so a begin answer
// of an unexpected shape is passed on as null instead of throwing here.
json::Document member_or_null(const json::Document& object, const char* key) {
  if (!object.is_object()) return json::Document();
  auto it = object.find(key);
  return it == object.end() ? json::Document() : *it;
}

// The empty check is needed because all_of is true for an empty range, and an empty id would leave
// an empty path segment.
bool only(std::string_view text, bool (*allowed)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), allowed);
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_key_id_char(char c) { return is_alnum(c) || c == '-' || c == '_'; }
// Hex digits and "-", the characters of a UUID; neither length nor grouping is checked.
bool is_user_id_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-'; }
bool is_file_name_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; }

// The value of one hex digit in either case, or -1 for any other character: "F" becomes "f" and
// gives 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A percent-encoded "/", "\\" or control would reach the server's router
// as a different path than the one checked here.
bool has_encoded_separator_or_control(std::string_view route) {
  // The bound leaves room for both digits after "%". For "%2F" the digits 2 and 15 give 2 * 16 +
  // 15 = 47, which is "/", so the route is refused; a "%" without two hex digits is skipped.
  for (std::size_t i = 0; i + 2 < route.size(); ++i) {
    if (route[i] != '%') continue;
    const int high = hex_value(route[i + 1]), low = hex_value(route[i + 2]);
    if (high < 0 || low < 0) continue;
    const int byte = high * 16 + low;
    if (byte < 0x20 || byte == 0x7f || byte == '/' || byte == '\\') return true;
  }
  return false;
}

// One "/" first, no "//", visible ASCII without blanks, "#" or "\\", no
// encoded separator or control, and no "." or ".." segment (percent-encoded
// or not) that would climb out of /admin.
bool is_admin_path(std::string_view path) {
  if (!path.starts_with("/")) return false;
  // Read as unsigned, so bytes from 0x80 up compare as large values and are refused; as a signed
  // char they would be negative.
  for (unsigned char c : path)
    if (c <= 0x20 || c >= 0x7f || c == '#' || c == '\\') return false;
  // Only the part before "?" takes part in routing, so a query may hold "//" or dots. Without a
  // "?", find gives npos and substr keeps the whole path.
  std::string_view route = path.substr(0, path.find('?'));
  if (route.find("//") != std::string_view::npos || has_encoded_separator_or_control(route)) return false;
  std::size_t start = 1;
  // The bound includes route.size() so that a trailing "/" ends in an empty last segment, which
  // passes. "/a/" gives "a" and then "", after which start is 4 and the loop ends.
  while (start <= route.size()) {
    std::size_t end = std::min(route.find('/', start), route.size());
    // The segment lower-cased with every "%2e" read as ".".
    std::string segment;
    const std::string_view raw = route.substr(start, end - start);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(raw[i])));
      // Reads the escape as one dot and skips its two digits, so ".%2e" and "%2E%2e" both become
      // ".." and are refused below. Names such as "..." or ".a" pass, as only whole "." and ".."
      // segments count.
      if (c == '%' && i + 2 < raw.size() && raw[i + 1] == '2' && (raw[i + 2] == 'e' || raw[i + 2] == 'E')) {
        segment += '.';
        i += 2;
      } else {
        segment += c;
      }
    }
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// With a code, a single request settles it. Without one, the server's begin answer picks the
// method: for "totp" the caller gets the error "totp_required" and has to call again with a code,
// otherwise the security key is asked.
Result<void> request_admin_access(const SessionLink& link, const std::optional<std::string>& code,
                                  webauthn::SecurityKeyBackend& backend) {
  if (code) return net::post_json_expect_ok(link, "/admin-access/totp", {{"code", *code}});
  auto begun = net::api_post(link, "/admin-access/begin", json::Document::object());
  if (!begun) return std::unexpected(std::move(begun.error()));
  if (json::text_member(*begun, "method") == "totp")
    return std::unexpected(Error(ApiError{0, "totp_required", "code", std::nullopt}));
  auto credential = backend.get_assertion(member_or_null(*begun, "options"));
  if (!credential) return std::unexpected(std::move(credential.error()));
  return net::post_json_expect_ok(link, "/admin-access/finish",
                                  {{"credential", std::move(*credential)}, {"token", member_or_null(*begun, "token")}});
}

Result<AdminAnswer> proxy_admin_request(const SessionLink& link, std::string_view method, std::string_view path,
                                        const net::Headers& headers, const std::optional<Bytes>& body,
                                        std::size_t max_body) {
  // The check has to come before "/admin" is put in front: a ".." segment in the path could
  // otherwise lead to a route outside it.
  if (!is_admin_path(path)) return fail("invalid path");
  net::ApiCall call;
  call.method = std::string(method);
  call.path = "/admin" + std::string(path);
  call.headers = headers;
  call.bytes = body;
  call.bytes_type = std::nullopt;  // the window's own content type, if it gave one
  call.max_body = max_body;
  auto answer = net::send_call(link, call);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Only these response headers reach the window; others, such as Set-Cookie, are dropped. Names
  // are compared exactly, so they match only in lower case.
  static constexpr std::array<std::string_view, 7> kPassed = {
      "content-type", "cache-control", "content-security-policy", "x-content-type-options",
      "x-frame-options", "referrer-policy", "content-disposition"};
  // The server's status is passed on as it is, so an HTTP error page is a successful result here.
  // Only the body is moved out; the headers are still needed by the loop below.
  AdminAnswer out{{}, std::move(answer->body), answer->status};
  for (auto& [name, value] : answer->headers) {
    if (std::find(kPassed.begin(), kPassed.end(), name) != kPassed.end() && is_visible_ascii(value))
      out.headers.emplace_back(name, value);
  }
  return out;
}

Result<void> run_account_verification(const SessionLink& link, std::string_view password,
                                      const std::optional<std::string>& code, webauthn::SecurityKeyBackend& backend) {
  auto begun = net::api_post(link, "/me/verify/begin", {{"code", code.value_or("")}, {"password", password}});
  if (!begun) return std::unexpected(std::move(begun.error()));
  // An answer with "until" means the begin call was enough, so the security key isn't asked and no
  // finish call follows.
  if (begun->is_object() && begun->contains("until")) return {};
  auto credential = backend.get_assertion(member_or_null(*begun, "options"));
  if (!credential) return std::unexpected(std::move(credential.error()));
  auto finished = net::api_post(link, "/me/verify/finish",
                                {{"credential", std::move(*credential)}, {"token", member_or_null(*begun, "token")}});
  if (!finished) return std::unexpected(std::move(finished.error()));
  return {};
}

Result<json::Document> register_security_key(const SessionLink& link, std::string_view key_name, bool platform,
                                             webauthn::SecurityKeyBackend& backend) {
  auto begun = net::api_post(link, "/me/keys/register/begin", {{"platform", platform}});
  if (!begun) return std::unexpected(std::move(begun.error()));
  // The PRF request has to be added to the options before the key is made, since the backend sees
  // only what it is given here.
  auto credential = backend.make_credential(add_prf_request(member_or_null(*begun, "options")));
  if (!credential) return std::unexpected(std::move(credential.error()));
  // Has to run before the next statement, which moves the credential into the finish request.
  webauthn::prf_result(*credential);
  json::Document finish = {{"credential", std::move(*credential)}, {"name", key_name},
                           {"token", member_or_null(*begun, "token")}};
  return net::api_post(link, "/me/keys/register/finish", finish);
}

Result<void> delete_security_key(const SessionLink& link, std::string_view key_id) {
  // Neither "/" nor "." is allowed, so the id can't reach beyond its own segment of the path being
  // deleted.
  if (!only(key_id, is_key_id_char)) return fail("invalid key id");
  return net::delete_expect_ok(link, net::api_path({"me", "keys", key_id}));
}

Result<void> update_password(const SessionLink& link, std::string_view new_password) {
  return net::put_json_expect_ok(link, "/me/password", {{"new", new_password}});
}

Result<std::optional<std::string>> upload_avatar(const SessionLink& link, ByteView image) {
  auto answer = net::api_put_bytes(link, "/me/avatar", image);
  if (!answer) return std::unexpected(std::move(answer.error()));
  json::Document at = member_or_null(*answer, "avatar_at");
  // The upload has already succeeded at this point, so a missing or non-text "avatar_at" gives an
  // empty value rather than an error.
  return at.is_string() ? std::optional<std::string>(at.get<std::string>()) : std::nullopt;
}

Result<void> delete_avatar(const SessionLink& link) { return net::delete_expect_ok(link, "/me/avatar"); }

Result<std::optional<Bytes>> fetch_user_avatar(const SessionLink& link, std::string_view user_id) {
  if (!only(user_id, is_user_id_char)) return fail("invalid user id");
  return net::get_bytes(link, net::api_path({"users", user_id, "avatar"}));
}

Result<json::Document> fetch_session(const SessionLink& link) { return net::get_json(link, "/session", Auth::None); }

Result<std::optional<UpdateInfo>> fetch_update_info(const SessionLink& link, std::string_view platform) {
  net::ApiCall call;
  call.path = "/client/update" + net::query_string({{"platform", platform}});
  call.auth = Auth::None;
  auto answer = net::send_call(link, call);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // 204 means there is no update to offer. It has no body, so it has to be handled before the
  // answer is decoded as JSON.
  if (answer->status == 204) return std::optional<UpdateInfo>();
  auto value = net::decode_answer<json::Document>(*answer);
  if (!value) return std::unexpected(std::move(value.error()));
  // Release and signature travel as Base64 and are returned as raw bytes. The signature isn't
  // compared with the release here; that is left to the caller.
  auto release = decode_base64(json::text_member(*value, "release"));
  if (!release) return std::unexpected(std::move(release.error()));
  auto signature = decode_base64(json::text_member(*value, "signature"));
  if (!signature) return std::unexpected(std::move(signature.error()));
  return std::optional<UpdateInfo>(UpdateInfo{std::move(*release), std::move(*signature)});
}

Result<Bytes> download_update_file(const SessionLink& link, std::string_view file_name, std::string_view platform,
                                   std::size_t max_bytes) {
  // The allowed characters include ".", so the second test is what stops "." and "..", along with
  // hidden names. front() is reached only for a non-empty name, as only() refuses an empty one.
  if (!only(file_name, is_file_name_char) || file_name.front() == '.') return fail("invalid update file name");
  net::ApiCall call;
  call.path = net::api_path({"client", "update", "files", file_name}) + net::query_string({{"platform", platform}});
  call.auth = Auth::None;
  call.timeout = kUpdateDownloadTimeout;
  // The caller can lower the size limit but not raise it above net::kMaxBytesAnswer.
  call.max_body = std::min(max_bytes, net::kMaxBytesAnswer);
  auto answer = net::send_call(link, call);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // send_call also returns answers with an error status, so without this check the body of an
  // error answer would be handed back as the update file.
  if (answer->status < 200 || answer->status > 299) return std::unexpected(Error(net::api_error_of(*answer)));
  return std::move(answer->body);
}

}  // namespace vor::session
