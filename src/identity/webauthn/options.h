// Reading WebAuthn options and the system's PRF members. Byte strings in
// options and credentials are URL-safe Base64 without padding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/error.h"
#include "identity/webauthn/backend.h"

namespace vor::webauthn {

// The client data text that the authenticator hashes and that goes into
// clientDataJSON: {"challenge":..,"crossOrigin":false,"origin":"https://<rp>","type":..}.
Bytes client_data_json(std::string_view type, std::string_view challenge, std::string_view rp_id);

// Trailing "=" are dropped; the rest must be strict URL-safe Base64 without
// padding. Fails under the context "invalid base64url".
// (Writing is vor::encode_base64url.)
Result<Bytes> decode_base64url(std::string_view text);

// The usable algorithms of pubKeyCredParams in the server's order, runs of
// equal neighbours reduced to one; [-7, -257] when none is usable.
std::vector<std::int32_t> credential_algorithms(const Json& options, std::span<const std::int32_t> supported);
// From position `index` on, the next usable entry: its algorithm and the
// position after it, or none.
std::optional<std::pair<std::int32_t, std::size_t>> pick_credential_alg(const Json& params, std::size_t index,
                                                                         std::span<const std::int32_t> supported);
// An entry's alg when its type is exactly "public-key" and alg an integer.
std::optional<std::int64_t> cose_algorithm(const Json& entry);

// options[container].id, or options.rpId without a container.
Result<std::string> rp_id_of_options(const Json& options, std::optional<std::string_view> container);

enum class Ceremony { create, get };
// What a ceremony signs for: the relying-party id (rp.id of creation
// options, rpId of request options) and the challenge. Fails with "no RP ID"
// or "no challenge" when either isn't text.
struct CeremonyTarget {
  std::string rp_id;
  std::string challenge;
};
Result<CeremonyTarget> ceremony_target(const Json& options, Ceremony ceremony);

// The ceremony time the options ask for: their unsigned "timeout" clamped to
// 30..300 s, else 120 s.
std::uint64_t ceremony_millis(const Json& options);

struct PrfResult {
  std::optional<SecretBytes> prf;
  bool enabled = false;
};
// Takes "vorPrf" and "vorPrfEnabled" out of a credential before it goes to
// the server. Never fails.
PrfResult prf_result(Json& credential);

// One element of the history answer's wraps: (credential_id, wrapped).
std::optional<std::pair<std::string, std::string>> read_key_wrap(const Json& value);

// "options[name] is a string", as text.
const std::string* json_text(const Json& options, std::string_view name);

}  // namespace vor::webauthn
