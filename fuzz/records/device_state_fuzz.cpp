/*
 * Runs any input through the device state's reader and writer, then checks the endpoints of
 * accepted text.
 */
#include "records/records.h"
#include "text_record_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = vor::fuzz::check_text_record(data, size, vor::device_state_from_json, vor::device_state_to_json);
  if (!document) return 0;
  auto state = vor::device_state_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto* endpoints = vor::fuzz::member(*document, "endpoints", 7);
  // Equal counts mean reading neither dropped nor merged an endpoint the document lists.
  vor::fuzz::check(endpoints && endpoints->size() == state->endpoints.size());
  return 0;
}
