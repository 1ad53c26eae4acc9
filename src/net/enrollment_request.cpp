#include "net/enrollment_request.h"

#include "net/requests.h"

namespace vor::net {

Result<EnrollResponse> post_enroll_request(const EnrollmentChannel& channel, const EnrollRequest& request) {
  HttpRequest post;
  post.method = "POST";
  post.url = channel.base_url + "/enroll";
  post.headers = {{"Authorization", channel.authorization}, {"Content-Type", "application/json"}};
  post.body = to_bytes(enroll_request_to_json(request));
  auto answer = channel.client->send(post);
  if (!answer) return std::unexpected(std::move(answer.error()).context("enrollment request failed"));
  return decode_answer_with<EnrollResponse>(*answer, enroll_response_from_json);
}

}  // namespace vor::net
