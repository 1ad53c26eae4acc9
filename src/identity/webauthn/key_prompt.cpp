/*
 * Turns key statuses and PIN requests into the text that the events carry.
 */
#include "identity/webauthn/key_prompt.h"

namespace vor::webauthn {

std::string_view key_status_text(KeyStatus status) {
  switch (status) {
    case KeyStatus::insert: return "insert";
    case KeyStatus::working: return "working";
    case KeyStatus::touch: return "touch";
    case KeyStatus::fingerprint: return "fingerprint";
    case KeyStatus::fingerprint_retry: return "fingerprint_retry";
    case KeyStatus::done: return "done";
  }
  // Reached when the value is outside the enumerators, such as a number cast to KeyStatus.
  return "working";
}

// Put together by hand, since a Json object would sort the members by name. Nothing needs
// escaping: the values are booleans, numbers or null.
std::string pin_prompt_json(const PinPrompt& p) {
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out = "{\"new\":";
  out += flag(p.new_pin);
  out += ",\"retries\":";
  out += p.retries ? std::to_string(*p.retries) : "null";
  out += ",\"wrong\":";
  out += flag(p.wrong);
  out += ",\"min_length\":" + std::to_string(p.min_length);
  out += ",\"fingerprint_blocked\":";
  out += flag(p.fingerprint_blocked);
  out += "}";
  return out;
}

}  // namespace vor::webauthn
