// The interface of every WebAuthn ceremony: options JSON in, credential JSON
// out, as the server and the browser WebAuthn interface shape them. Failures
// of the key itself are KeyError values.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "base/error.h"

namespace vor::webauthn {

using Json = nlohmann::json;

// A security-key failure with its fixed code ("key_cancelled", ...).
inline Error key_error(std::string code, std::string detail) { return Error(KeyError{std::move(code), std::move(detail)}); }

class SecurityKeyBackend {
 public:
  virtual ~SecurityKeyBackend() = default;
  // Creation options in; the new credential out.
  virtual Result<Json> make_credential(const Json& options) = 0;
  // Request options in; the assertion credential out.
  virtual Result<Json> get_assertion(const Json& options) = 0;
};

}  // namespace vor::webauthn
