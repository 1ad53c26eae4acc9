// The enrollment relay's answers (the enrollment itself, the attestation's
// start and rebind): a text a reader accepts is also a well-formed JSON
// document, and its Base64 members decode or fail without harm, as the
// enrollment then reads them.
#include "base/base64.h"
#include "records/records.h"
#include "text_record_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vor;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool accepted = false;
  switch (data[0] % 3) {
    case 0:
      accepted = enroll_response_from_json(text).has_value();
      break;
    case 1:
      if (auto start = attest_start_response_from_json(text)) {
        accepted = true;
        (void)decode_base64(start->credential);
        (void)decode_base64(start->nonce);
      }
      break;
    case 2:
      if (auto rebind = attest_rebind_response_from_json(text)) {
        accepted = true;
        (void)decode_base64(rebind->credential);
      }
      break;
  }
  if (accepted) fuzz::check(json::parse_document(text).has_value());
  return 0;
}
