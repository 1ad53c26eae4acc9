// How security-key code reaches the user during a ceremony: progress, PIN
// requests, the user's cancel and diagnostic lines. The application's
// implementation turns these into the "key-status" and "key-pin" events and
// answers from the key_pin / key_cancel commands; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vor::webauthn {

// In the order the codes are numbered.
enum class KeyStatus : std::uint8_t { insert, working, touch, fingerprint, fingerprint_retry, done };

// The event text of a status ("insert", ..., "done").
std::string_view key_status_text(KeyStatus status);

struct PinPrompt {
  bool new_pin = false;                  // "new": a PIN is to be chosen
  std::optional<std::uint32_t> retries = std::nullopt;  // attempts left, none when unknown
  bool wrong = false;                    // the PIN given before was refused
  std::uint64_t min_length = 4;
  bool fingerprint_blocked = false;
  bool operator==(const PinPrompt&) const = default;
};

// The "key-pin" payload: {"new":..,"retries":..,"wrong":..,"min_length":..,"fingerprint_blocked":..}.
std::string pin_prompt_json(const PinPrompt& prompt);

class KeyPrompt {
 public:
  virtual ~KeyPrompt() = default;
  virtual void report_key_status(KeyStatus status) = 0;
  // Blocks until the user answers; none means the user gave up.
  virtual std::optional<std::string> request_key_pin(const PinPrompt& prompt) = 0;
  virtual bool key_prompt_cancelled() = 0;
  virtual void log_security_key_line(std::string_view text) = 0;
};

}  // namespace vor::webauthn
