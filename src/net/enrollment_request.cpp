/*
 * Posts enrollment records as JSON on the channel's client and decodes the answers: both calls go
 * through post_json, then decode_answer_with, which turns a status outside 2xx into an ApiError.
 */
#include "net/enrollment_request.h"

#include "net/requests.h"

namespace vor::net {
namespace {

Result<HttpAnswer> post_json(const EnrollmentChannel& channel, std::string_view path, std::string body) {
  HttpRequest post;
  post.method = "POST";
  // The path brings the slash: a base ending in "/api" with "/enroll" ends in "/api/enroll".
  post.url = channel.base_url + std::string(path);
  post.headers = {{"Authorization", channel.authorization}, {"Content-Type", "application/json"}};
  post.body = to_bytes(body);
  return channel.client->send(post);
}

}  // namespace

Result<EnrollResponse> post_enroll_request(const EnrollmentChannel& channel, const EnrollRequest& request) {
  auto answer = post_json(channel, "/enroll", enroll_request_to_json(request));
  if (!answer) return std::unexpected(std::move(answer.error()).context("enrollment request failed"));
  return with_context(decode_answer_with<EnrollResponse>(*answer, enroll_response_from_json), "enrollment request failed");
}

Result<AttestStartResponse> post_attest_start(const EnrollmentChannel& channel, const AttestStartRequest& request) {
  auto answer = post_json(channel, "/attest-start", attest_start_request_to_json(request));
  // Unlike post_enroll_request, this passes errors on without a context of its own.
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decode_answer_with<AttestStartResponse>(*answer, attest_start_response_from_json);
}

}  // namespace vor::net
