// The interface of every WebAuthn ceremony: options JSON in, credential JSON
// out, as the server and the browser WebAuthn interface shape them. Failures
// of the key itself are KeyError values.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vor::webauthn {

using Json = nlohmann::json;

class SecurityKeyBackend {
 public:
  virtual ~SecurityKeyBackend() = default;
  // Creation options in; the new credential out.
  virtual Result<Json> make_credential(const Json& options) = 0;
  // Request options in; the assertion credential out.
  virtual Result<Json> get_assertion(const Json& options) = 0;
};

}  // namespace vor::webauthn
