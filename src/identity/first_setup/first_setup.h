// First setup of a new server installation, run from this client before any
// device is enrolled. The server's administrator reads a setup code off the
// server console; the hello makes the server prove, over a fresh nonce and
// the digest of the authority it names, that it knows the same code. Only
// that proof identifies the server: the hello itself accepts any
// certificate. Creating the owner then pins the checked authority.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "records/app.h"
#include "tunnel/socket_address.h"

namespace vor::identity {

// Shared with the server; the server's hello repeats the salt.
inline constexpr std::string_view kSetupSalt = "vorlith-setup-v1";
inline constexpr std::string_view kSetupProofLabel = "vorlith-setup-proof";
inline constexpr std::uint16_t kSetupDefaultPort = 8790;
inline constexpr std::uint32_t kSetupMinIterations = 200'000;
inline constexpr std::uint32_t kSetupMaxIterations = 20'000'000;
inline constexpr std::uint32_t kDefaultPasswordMin = 14;

// What the check learns; kept by the application until the owner is made.
struct SetupCheck {
  std::string rp_id;    // the server's name, also the TLS name for the owner request
  std::string ca_pin;   // SHA-256 of the authority's DER, lower-case hex
  std::string version;  // empty when the server gave none
  std::string server_name;
  std::vector<std::string> auth_levels;
  tunnel::SocketAddress address;
  std::uint32_t password_min = kDefaultPasswordMin;
  bool resuming = false;
};

// ASCII letters and digits in order, letters upper-cased; all else dropped.
std::string normalize_setup_code(std::string_view code);
// PBKDF2-HMAC-SHA-256 of the normalised code with the fixed salt, 32 bytes.
Result<SecretBytes> derive_setup_key(std::string_view code, std::uint32_t iterations);
// HMAC-SHA-256 under the setup key over the label, the nonce and the
// authority's digest.
Bytes setup_proof(ByteView setup_key, ByteView nonce, ByteView authority_digest);

// The iteration count of the hello's "kdf" when it is the supported
// derivation (PBKDF2-SHA-256, the fixed salt, 200000 to 20000000 rounds);
// else "the server's setup proof is not supported (version {version as JSON})".
Result<std::uint32_t> setup_iterations(const json::Document& hello);

// The hello answer as read, before its proof is checked against the code.
struct SetupHello {
  std::uint32_t iterations = 0;
  Bytes authority_digest;  // SHA-256 of the authority's DER
  Bytes proof;             // empty when missing or not Base64url
  SetupCheck check;        // all but the address
};
// Fails as setup_iterations does, with "no authority in the answer", or with
// "invalid authority certificate: ..."; a missing or malformed optional
// member takes its default (no levels, 14, not resuming).
Result<SetupHello> read_setup_hello(const json::Document& hello);

// "https://" and trailing "/" are dropped; without a port 8790 is added.
// Names resolve through the system; the first IPv4 address wins.
// Errors (ApiError, status 0, field "address"): "invalid_address",
// "address_not_found".
Result<tunnel::SocketAddress> parse_server_address(std::string_view text);

// An error carrying an ApiError with status 0, the code and the field.
Error new_api_error(std::string code, std::optional<std::string> field);
Error console_unreachable_error(const tunnel::SocketAddress& address, const Error& transport);

Result<SetupCheck> check_setup_code(std::string_view address, std::string_view code);
// The owner's enrollment link.
Result<std::string> create_owner(const SetupCheck& check, std::string_view code, const Owner& owner);

}  // namespace vor::identity
