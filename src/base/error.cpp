/*
 * Renders failures as text and reads their cause back out. An error is built from a plain code, a
 * server answer or a key error, and the readers look for a typed cause before they fall back to
 * the plain code. Contexts are kept apart from the cause, so wrapping never hides it.
 */
#include "base/error.h"

#include "base/debug_text.h"

namespace vor {

std::string ApiError::display() const {
  std::string text = code + " (HTTP " + std::to_string(status) + ")";
  if (reason) text += ": " + *reason;
  return text;
}

std::string ApiError::diagnostic() const {
  return debug_record("ApiError", {{"status", std::to_string(status)},
                                   {"code", debug_quote(code)},
                                   {"field", debug_optional(field)},
                                   {"reason", debug_optional(reason)}});
}

std::string KeyError::display() const { return code + ": " + detail; }

std::string KeyError::diagnostic() const {
  return debug_record("KeyError", {{"code", debug_quote(code)}, {"detail", debug_quote(detail)}});
}

Error::Error(std::string code, std::optional<std::string> detail)
    : code_(std::move(code)), detail_(std::move(detail)) {}

// code_ stays empty for a typed cause, which is why code() and cause_text() must ask for the typed
// ones first.
Error::Error(ApiError api) : api_(std::move(api)) {}

Error::Error(KeyError key) : key_(std::move(key)) {}

Error& Error::context(std::string text) & {
  // The front insertion keeps the order that to_string prints: "a" and then "b" gives "b: a:
  // cause".
  contexts_.insert(contexts_.begin(), std::move(text));
  return *this;
}

Error&& Error::context(std::string text) && {
  contexts_.insert(contexts_.begin(), std::move(text));
  return std::move(*this);
}

const std::string& Error::code() const {
  if (api_) return api_->code;
  if (key_) return key_->code;
  return code_;
}

std::string Error::cause_text() const {
  if (api_) return api_->display();
  if (key_) return key_->display();
  if (detail_) return code_ + ": " + *detail_;
  return code_;
}

std::string Error::to_string() const {
  std::string text;
  for (const auto& context : contexts_) {
    text += context;
    text += ": ";
  }
  return text + cause_text();
}

std::optional<std::string> api_error_code(const Error& error) {
  if (const ApiError* api = error.api_error()) return api->code;
  return std::nullopt;
}

std::optional<std::string> api_error_reason(const Error& error) {
  // None can mean two things here: no server error at all, or one without a reason.
  if (const ApiError* api = error.api_error()) return api->reason;
  return std::nullopt;
}

std::string command_error_text(const Error& error) {
  static constexpr char kUnitSeparator = '\x1f';
  if (const KeyError* key = error.key_error()) {
    if (key->code == "key_cancelled") return key->code;
    return key->code + kUnitSeparator + key->detail;
  }
  if (const ApiError* api = error.api_error()) {
    // Tests presence, not content: an empty reason still gets its separator. Contexts are dropped
    // for typed causes.
    if (!api->reason) return api->code;
    return api->code + kUnitSeparator + *api->reason;
  }
  return error.to_string();
}

}  // namespace vor
