// The one request that enrollment sends on the pinned-authority client.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "net/http_client.h"
#include "records/records.h"

namespace vor::net {

struct EnrollmentChannel {
  std::shared_ptr<const HttpClient> client;  // from build_enrollment_client
  std::string base_url;                      // the enrollment service's
  std::string authorization;                 // sent as it is, no prefix added
};

// POST {base}/enroll. A transport failure reads "enrollment request failed:
// {error}"; a refusal is the server's ApiError.
Result<EnrollResponse> post_enroll_request(const EnrollmentChannel& channel, const EnrollRequest& request);

}  // namespace vor::net
