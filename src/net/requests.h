// The frame of every server request: URL = base URL + path, the session
// token in "Authorization: VorSession {token}", and an answer that is either
// the caller's value or a server error (ApiError) with the server's code.
//
// Answers: 2xx is decoded as the caller's type (204 reads as JSON null, so
// a record then fails with "unexpected empty answer"; an undecodable body
// fails with "invalid answer from the server: {reader's error}"); any other
// status becomes an ApiError: code = the body's "error" when it is a string,
// else "internal"; field = "field" when a string; reason = a non-empty
// "reason" cut to 600 characters. Transport failures are the HTTP client's
// errors, with no context.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "net/http_client.h"
#include "net/server_link.h"

namespace vor::net {

inline constexpr std::size_t kMaxReasonChars = 600;
inline constexpr std::chrono::milliseconds kBytesUploadTimeout{300'000};
// Binary answers (attachments, update files) may be larger than JSON ones.
inline constexpr std::size_t kMaxBytesAnswer = 256u << 20;

// Whether a request carries the session header. Sign-in requests, the
// session description and the updater's requests go without it.
enum class Auth { Session, None };
enum class Channel { Ordinary, LongPoll };

Error empty_answer_error();       // "unexpected empty answer"
Error unexpected_answer_error();  // "unexpected answer"

// The ApiError of a non-2xx answer (a body that is not JSON counts as null).
ApiError api_error_of(const HttpAnswer& answer);
// The text cut to its first `limit` characters (Unicode scalar values).
std::string cut_to_chars(std::string_view text, std::size_t limit);

// One request in the frame. The JSON body is written compact with keys in
// byte order and sent as "application/json"; bytes go as
// "application/octet-stream".
struct ApiCall {
  std::string method = "GET";
  std::string path;
  std::optional<json::Document> json;
  std::optional<Bytes> bytes;
  Auth auth = Auth::Session;
  Channel channel = Channel::Ordinary;
  std::optional<std::chrono::milliseconds> timeout;
  std::size_t max_body = kMaxJsonAnswer;
  Headers headers;
  // The content type of a bytes body; none leaves it to `headers`.
  std::optional<std::string> bytes_type = "application/octet-stream";
};

// Sends it; fails with "not signed in" before anything is sent when the
// call needs the session and there is none.
Result<HttpAnswer> send_call(const ServerLink& link, const ApiCall& call);

// ---- answer decoding ----

Result<json::Document> decode_document(const HttpAnswer& answer);

template <class T>
Result<T> decode_answer(const HttpAnswer& answer) {
  if (answer.status < 200 || answer.status > 299) return std::unexpected(Error(api_error_of(answer)));
  if (answer.status == 204) {
    auto value = json::from_text<T>("null");
    if (!value) return std::unexpected(empty_answer_error());
    return value;
  }
  return with_context(json::from_bytes<T>(answer.body), "invalid answer from the server");
}

// The same with a reader of the record's JSON text (the text "null" for 204).
template <class T, class Reader>
Result<T> decode_answer_with(const HttpAnswer& answer, Reader&& read) {
  if (answer.status < 200 || answer.status > 299) return std::unexpected(Error(api_error_of(answer)));
  if (answer.status == 204) {
    Result<T> value = read(std::string_view("null"));
    if (!value) return std::unexpected(empty_answer_error());
    return value;
  }
  return with_context(Result<T>(read(as_text(answer.body))), "invalid answer from the server");
}

template <>
inline Result<json::Document> decode_answer<json::Document>(const HttpAnswer& answer) {
  return decode_document(answer);
}

// Nothing for 2xx (the body unread), else the ApiError.
Result<void> expect_success(const HttpAnswer& answer);

// ---- the request operations ----

template <class T>
Result<T> api_get(const ServerLink& link, std::string_view path, Channel channel = Channel::Ordinary,
                  Auth auth = Auth::Session) {
  ApiCall call{.method = "GET", .path = std::string(path), .json = {}, .bytes = {}, .auth = auth,
               .channel = channel, .timeout = {}, .max_body = kMaxJsonAnswer, .headers = {}};
  auto answer = send_call(link, call);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decode_answer<T>(*answer);
}

Result<json::Document> get_json(const ServerLink& link, std::string_view path, Auth auth = Auth::Session);
Result<json::Document> api_post(const ServerLink& link, std::string_view path, const json::Document& body,
                                Auth auth = Auth::Session);
Result<json::Document> api_put_bytes(const ServerLink& link, std::string_view path, ByteView bytes);
Result<void> post_json_expect_ok(const ServerLink& link, std::string_view path, const json::Document& body);
Result<void> put_json_expect_ok(const ServerLink& link, std::string_view path, const json::Document& body);
Result<void> put_bytes_expect_ok(const ServerLink& link, std::string_view path, ByteView bytes);
Result<void> delete_expect_ok(const ServerLink& link, std::string_view path);
// On the long-poll client: 204 gives none.
Result<std::optional<json::Document>> get_json_long(const ServerLink& link, std::string_view path);
// 404 gives none; 2xx the body; anything else the ApiError.
Result<std::optional<Bytes>> get_bytes(const ServerLink& link, std::string_view path, Auth auth = Auth::Session,
                                       std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                       std::size_t max_body = kMaxBytesAnswer);

}  // namespace vor::net
