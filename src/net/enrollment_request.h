// The requests that enrollment sends to the enrollment service on the
// pinned-authority client.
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

// POST {base}/enroll. Every failure, a refusal (the server's ApiError)
// included, carries the context "enrollment request failed".
Result<EnrollResponse> post_enroll_request(const EnrollmentChannel& channel, const EnrollRequest& request);

// POST {base}/attest-start: the server's credential for an attestation key.
Result<AttestStartResponse> post_attest_start(const EnrollmentChannel& channel, const AttestStartRequest& request);

}  // namespace vor::net
