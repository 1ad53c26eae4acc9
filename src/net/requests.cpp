/*
 * Builds an ApiCall for each kind of request, sends it through send_call and judges the answer by
 * its status. The small builders fill in method, path, body and time-out; send_call turns the call
 * into an HttpRequest, adds the session token and picks the client. The answer then goes to
 * decode_document when its value is wanted, or to expect_success when only the outcome counts.
 * Transport errors pass through unchanged, while a status outside 2xx becomes an ApiError, save
 * for the 404 that get_bytes reads as none.
 */
#include "net/requests.h"

#include "base/utf8.h"

namespace vor::net {
namespace {

// Gives null for a value that is not an object, a missing key and a member of another type alike.
// The pointer leads into `object` and is valid only as long as that is.
const json::Document* string_member(const json::Document& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

ApiCall json_call(std::string method, std::string_view path, const json::Document& body, Auth auth = Auth::Session) {
  ApiCall call;
  call.method = std::move(method);
  call.path = std::string(path);
  call.json = body;
  call.auth = auth;
  return call;
}

ApiCall bytes_call(std::string method, std::string_view path, ByteView bytes) {
  ApiCall call;
  call.method = std::move(method);
  call.path = std::string(path);
  call.bytes = Bytes(bytes.begin(), bytes.end());
  // Uploads get five minutes in place of the client's own time-out.
  call.timeout = kBytesUploadTimeout;
  return call;
}

ApiCall plain_call(std::string method, std::string_view path, Auth auth = Auth::Session) {
  ApiCall call;
  call.method = std::move(method);
  call.path = std::string(path);
  call.auth = auth;
  return call;
}

Result<json::Document> send_for_document(const ServerLink& link, const ApiCall& call) {
  auto answer = send_call(link, call);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decode_document(*answer);
}

Result<void> send_expect_ok(const ServerLink& link, const ApiCall& call) {
  auto answer = send_call(link, call);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return expect_success(*answer);
}

}  // namespace

Error empty_answer_error() { return Error("unexpected empty answer"); }
Error unexpected_answer_error() { return Error("unexpected answer"); }

// Steps through whole characters and cuts at a byte offset, so a multi-byte character is never
// split: "aéz" with limit 2 stops at offset 3 and gives "aé".
std::string cut_to_chars(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < limit && at < text.size(); ++count) {
    if (!next_utf8_char(text, at)) ++at;  // not reached for JSON strings, which are valid UTF-8
  }
  return std::string(text.substr(0, at));
}

ApiError api_error_of(const HttpAnswer& answer) {
  auto parsed = json::parse_document(as_text(answer.body));
  // An unreadable body becomes a null document, in which string_member finds nothing, so the code
  // falls back to "internal" and the other fields stay unset.
  json::Document body = parsed ? std::move(*parsed) : json::Document();
  ApiError error;
  error.status = answer.status;
  const json::Document* code = string_member(body, "error");
  error.code = code ? code->get<std::string>() : "internal";
  if (const json::Document* field = string_member(body, "field")) error.field = field->get<std::string>();
  if (const json::Document* reason = string_member(body, "reason"); reason && !reason->get_ref<const std::string&>().empty())
    error.reason = cut_to_chars(reason->get_ref<const std::string&>(), kMaxReasonChars);
  return error;
}

Result<HttpAnswer> send_call(const ServerLink& link, const ApiCall& call) {
  HttpRequest request;
  request.method = call.method;
  request.url = link.request_url(call.path);
  request.headers = call.headers;
  request.timeout = call.timeout;
  request.max_body = call.max_body;
  // A JSON body wins if both are set; the bytes are then ignored.
  if (call.json) {
    request.headers.emplace_back("Content-Type", "application/json");
    std::string text = json::dump_document(*call.json);
    request.body = to_bytes(text);
    // The body now holds its own copy, so the serialized text is wiped at once.
    secure_wipe(text);
  } else if (call.bytes) {
    // Without a bytes_type, a content type in the call's headers is used; if there is none either,
    // HttpClient::send leaves the header out.
    if (call.bytes_type) request.headers.emplace_back("Content-Type", *call.bytes_type);
    request.body = *call.bytes;
  }
  if (call.auth == Auth::Session) {
    auto token = link.token();
    // A missing token ends the call here, before a client is chosen.
    if (!token) return fail("not signed in");
    request.headers.emplace_back("Authorization", "VorSession " + *token);
    secure_wipe(*token);
  }
  const HttpClient& client = call.channel == Channel::LongPoll ? link.poll_client() : link.client();
  auto answer = client.send(request);
  // Bodies carry passwords and keys; the caller's own copy is the caller's.
  for (auto& [name, value] : request.headers)
    if (name == "Authorization") secure_wipe(value);
  if (request.body) secure_wipe(*request.body);
  return answer;
}

Result<json::Document> decode_document(const HttpAnswer& answer) {
  if (answer.status < 200 || answer.status > 299) return std::unexpected(Error(api_error_of(answer)));
  // An answer without content has nothing to parse, so it reads as JSON null.
  if (answer.status == 204) return json::Document();
  return with_context(json::parse_document(as_text(answer.body)), "invalid answer from the server");
}

Result<void> expect_success(const HttpAnswer& answer) {
  if (answer.status >= 200 && answer.status <= 299) return {};
  return std::unexpected(Error(api_error_of(answer)));
}

Result<json::Document> get_json(const ServerLink& link, std::string_view path, Auth auth) {
  return send_for_document(link, plain_call("GET", path, auth));
}

Result<json::Document> api_post(const ServerLink& link, std::string_view path, const json::Document& body, Auth auth) {
  return send_for_document(link, json_call("POST", path, body, auth));
}

Result<json::Document> api_put_bytes(const ServerLink& link, std::string_view path, ByteView bytes) {
  return send_for_document(link, bytes_call("PUT", path, bytes));
}

Result<void> post_json_expect_ok(const ServerLink& link, std::string_view path, const json::Document& body) {
  return send_expect_ok(link, json_call("POST", path, body));
}

Result<void> put_json_expect_ok(const ServerLink& link, std::string_view path, const json::Document& body) {
  return send_expect_ok(link, json_call("PUT", path, body));
}

Result<void> put_bytes_expect_ok(const ServerLink& link, std::string_view path, ByteView bytes) {
  return send_expect_ok(link, bytes_call("PUT", path, bytes));
}

Result<void> delete_expect_ok(const ServerLink& link, std::string_view path) {
  return send_expect_ok(link, plain_call("DELETE", path));
}

Result<std::optional<json::Document>> get_json_long(const ServerLink& link, std::string_view path) {
  ApiCall call = plain_call("GET", path);
  // No time-out is set on the call, so the long-poll client's own applies.
  call.channel = Channel::LongPoll;
  auto answer = send_call(link, call);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Tested before decode_document, which would turn 204 into a null document; this way an empty
  // result differs from a body that says null.
  if (answer->status == 204) return std::optional<json::Document>();
  auto value = decode_document(*answer);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<json::Document>(std::move(*value));
}

Result<std::optional<Bytes>> get_bytes(const ServerLink& link, std::string_view path, Auth auth,
                                       std::optional<std::chrono::milliseconds> timeout, std::size_t max_body) {
  ApiCall call = plain_call("GET", path, auth);
  call.timeout = timeout;
  // Replaces the 16 MiB default for a 2xx body; a larger one fails in HttpClient::send with
  // "answer too large".
  call.max_body = max_body;
  auto answer = send_call(link, call);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Has to come before the general status test, which would make an ApiError of it.
  if (answer->status == 404) return std::optional<Bytes>();
  if (answer->status < 200 || answer->status > 299) return std::unexpected(Error(api_error_of(*answer)));
  return std::optional<Bytes>(std::move(answer->body));
}

}  // namespace vor::net
