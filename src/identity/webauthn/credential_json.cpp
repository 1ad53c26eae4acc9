/*
 * Assembles the credential JSON for a new registration and for an assertion. Byte strings become
 * URL-safe Base64 text on the way in, while an assertion's id arrives as text and is written
 * through unchanged, so it can't differ in form from what the caller holds. The two functions
 * share no state and check nothing about the bytes they are given.
 */
#include "identity/webauthn/credential_json.h"

#include "identity/webauthn/options.h"

namespace vor::webauthn {

Json registration_credential(ByteView credential_id, ByteView client_data, ByteView attestation_object,
                             const std::vector<std::string>& transports) {
  const std::string id = encode_base64url(credential_id);
  Json credential = Json::object();
  credential["clientExtensionResults"] = Json::object();
  credential["id"] = id;
  credential["rawId"] = id;
  credential["type"] = "public-key";
  credential["response"] = Json{{"attestationObject", encode_base64url(attestation_object)},
                                {"clientDataJSON", encode_base64url(client_data)},
                                {"transports", transports}};
  return credential;
}

Json assertion_credential(const std::string& id_text, ByteView client_data, ByteView auth_data, ByteView signature,
                          std::optional<ByteView> user_handle) {
  Json credential = Json::object();
  credential["clientExtensionResults"] = Json::object();
  credential["id"] = id_text;
  credential["rawId"] = id_text;
  credential["type"] = "public-key";
  Json response = Json{{"authenticatorData", encode_base64url(auth_data)},
                       {"clientDataJSON", encode_base64url(client_data)},
                       {"signature", encode_base64url(signature)}};
  // An absent handle and an empty one are treated alike: the member is left out, not written as
  // "".
  if (user_handle && !user_handle->empty()) response["userHandle"] = encode_base64url(*user_handle);
  credential["response"] = std::move(response);
  return credential;
}

}  // namespace vor::webauthn
