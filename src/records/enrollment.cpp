/*
 * Converts enrollment bodies to and from JSON: requests are only written here and responses only
 * read, through the json templates. A body that cannot be read comes back as the error of the
 * Result.
 */
#include "records/enrollment.h"

#include "records/json_forms.h"

namespace vor {

std::string enroll_request_to_json(const EnrollRequest& request) { return json::to_text(request); }
std::string tpm_activation_proof_to_json(const TpmActivationProof& proof) { return json::to_text(proof); }
std::string attest_start_request_to_json(const AttestStartRequest& request) { return json::to_text(request); }
std::string attest_rebind_request_to_json(const AttestRebindRequest& request) { return json::to_text(request); }

// The type is named explicitly because it cannot be deduced from the text argument.
Result<EnrollResponse> enroll_response_from_json(std::string_view text) {
  return json::from_text<EnrollResponse>(text);
}
Result<AttestStartResponse> attest_start_response_from_json(std::string_view text) {
  return json::from_text<AttestStartResponse>(text);
}
Result<AttestRebindResponse> attest_rebind_response_from_json(std::string_view text) {
  return json::from_text<AttestRebindResponse>(text);
}

}  // namespace vor
