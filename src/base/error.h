// Failures as values. An Error is one cause (a plain error, a server error or a
// security-key error) wrapped in context texts that callers add as they learn
// what they were doing ("sending the message"). It prints as the contexts,
// outermost first, and the cause joined by ": ".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vor {

// A server error answer.
struct ApiError {
  std::uint16_t status = 0;
  std::string code;
  std::optional<std::string> field;
  std::optional<std::string> reason;

  // "{code} (HTTP {status})", then ": {reason}" when there is one.
  std::string display() const;
  // ApiError { status: 404, code: "x", field: None, reason: Some("y") }
  std::string diagnostic() const;
  bool operator==(const ApiError&) const = default;
};

// A security-key error: a fixed code such as "key_cancelled" and a detail.
struct KeyError {
  std::string code;
  std::string detail;

  // "{code}: {detail}"
  std::string display() const;
  // KeyError { code: "x", detail: "y" }
  std::string diagnostic() const;
  bool operator==(const KeyError&) const = default;
};

class Error {
 public:
  // A plain error: prints as the code, or "code: detail" when a detail is given.
  explicit Error(std::string code, std::optional<std::string> detail = std::nullopt);
  explicit Error(ApiError api);
  explicit Error(KeyError key);

  // Wraps the error in one more context (it becomes the outermost).
  Error& context(std::string text) &;
  Error&& context(std::string text) &&;

  // The plain cause's code, or the server's or security key's code.
  const std::string& code() const;
  // The plain cause's detail (none for the typed causes).
  const std::optional<std::string>& detail() const { return detail_; }
  // Outermost first.
  const std::vector<std::string>& contexts() const { return contexts_; }

  // The typed cause, found through every context, or nullptr.
  const ApiError* api_error() const { return api_ ? &*api_ : nullptr; }
  const KeyError* key_error() const { return key_ ? &*key_ : nullptr; }

  // The cause alone, without contexts.
  std::string cause_text() const;
  // The contexts and the cause joined by ": ".
  std::string to_string() const;

 private:
  std::string code_;
  std::optional<std::string> detail_;
  std::optional<ApiError> api_;
  std::optional<KeyError> key_;
  std::vector<std::string> contexts_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthands for returning a failure: `return fail("invalid expiry");`
inline std::unexpected<Error> fail(std::string code, std::optional<std::string> detail = std::nullopt) {
  return std::unexpected(Error(std::move(code), std::move(detail)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Adds a context to a failed result and passes it on; a success passes unchanged.
template <class T>
Result<T> with_context(Result<T> result, std::string text) {
  if (!result) result.error().context(std::move(text));
  return result;
}

// The server's error code or reason inside an error, through its contexts.
std::optional<std::string> api_error_code(const Error& error);
std::optional<std::string> api_error_reason(const Error& error);

// The one text a command failure reaches the web view as: a bare code for
// "key_cancelled" and for a server error without reason; code, U+001F and the
// detail (or reason) for the other typed causes; the whole chain otherwise.
std::string command_error_text(const Error& error);

}  // namespace vor
