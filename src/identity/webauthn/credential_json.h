// The credential JSON the backends answer with. Document values keep their
// members sorted by name, which is also the order they are written in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "identity/webauthn/backend.h"

namespace vor::webauthn {

// {clientExtensionResults:{}, id, rawId, response:{attestationObject, clientDataJSON, transports}, type}
Json registration_credential(ByteView credential_id, ByteView client_data, ByteView attestation_object,
                             const std::vector<std::string>& transports);

// {clientExtensionResults:{}, id, rawId, response:{authenticatorData, clientDataJSON, signature[, userHandle]}, type}
// `id_text` is the id exactly as the caller shows it.
Json assertion_credential(const std::string& id_text, ByteView client_data, ByteView auth_data, ByteView signature,
                          std::optional<ByteView> user_handle);

}  // namespace vor::webauthn
