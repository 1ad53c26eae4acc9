/*
 * Feeds arbitrary bytes to the auth state's JSON reader and writer through check_text_record.
 */
#include "records/records.h"
#include "text_record_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vor::fuzz::check_text_record(data, size, vor::auth_state_from_json, vor::auth_state_to_json);
  return 0;
}
