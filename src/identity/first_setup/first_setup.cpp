/*
 * Turns what an administrator types into a checked server identity, then creates the server's
 * owner under that identity. The address text is resolved, a random nonce goes out with the hello,
 * and the answer yields an iteration count, an authority digest and a proof. The code is stretched
 * with that count and the proof is recomputed locally; a SetupCheck comes back only if both proofs
 * agree. create_owner takes its pin, name and address from that SetupCheck, so check_setup_code
 * has to succeed before it.
 */
#include "identity/first_setup/first_setup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <limits>

#include "base/base64.h"
#include "base/json.h"
#include "base/random.h"
#include "crypto/crypto.h"
#include "identity/device_key/device_key.h"
#include "net/net.h"

namespace vor::identity {
namespace {

constexpr std::chrono::milliseconds kHelloTimeout{20'000};
constexpr std::size_t kNonceBytes = 32;
constexpr std::size_t kSetupCodeLength = 12;

// The result is a view into the caller's text and must not outlive it. Text made of blanks alone
// gives an empty view.
std::string_view trim(std::string_view text) {
  const char* blanks = " \t\r\n\v\f";
  std::size_t start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

// A port as the address form allows it: decimal digits, a leading "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Five characters keep the value at 99999 or less, so the sum below cannot overflow. The limit
  // counts characters, not value: "000080" is refused although it means 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Tells whether the text is already a numeric host with a port. For "fd00::5" the last colon
// leaves "5", a valid port, and the host "fd00:"; the colon left in an unbracketed host is what
// shows that the 5 belongs to the address.
bool is_socket_address_literal(const std::string& text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || !parse_port(std::string_view(text).substr(colon + 1))) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos) return false;
  addrinfo hints{};
  // Numeric hosts only: a name fails here at once instead of causing a lookup.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}

Result<tunnel::SocketAddress> resolve(const std::string& text) {
  Error not_found = new_api_error("address_not_found", "address");
  // Expects a colon, which parse_server_address guarantees by adding a port where none was given.
  // Without one, npos + 1 would wrap to 0 and the whole text would be read as the port.
  std::size_t colon = text.rfind(':');
  std::optional<std::uint16_t> port = parse_port(std::string_view(text).substr(colon + 1));
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!port || host.empty()) return fail(std::move(not_found));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(*port).c_str(), &hints, &found) != 0 || found == nullptr)
    return fail(std::move(not_found));
  // With no IPv4 entry in the list, the first one in the system's order stays chosen.
  const addrinfo* chosen = found;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
  }
  tunnel::SocketAddress address;
  // The copy has to come before freeaddrinfo, because chosen points into the list being freed.
  std::memcpy(&address.storage, chosen->ai_addr, chosen->ai_addrlen);
  address.length = static_cast<socklen_t>(chosen->ai_addrlen);
  freeaddrinfo(found);
  return address;
}

// Returns a pointer into the document, not a copy, so the document must stay alive and unchanged
// while it is used. Null covers both a missing key and a value that is no object.
const json::Document* member(const json::Document& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

using json::text_member;

std::optional<std::uint64_t> unsigned_member(const json::Document& object, std::string_view key) {
  const json::Document* value = member(object, key);
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

}  // namespace

std::string normalize_setup_code(std::string_view code) {
  std::string out;
  for (char c : code) {
    // Explicit ranges keep the result independent of the locale. The bytes of a non-ASCII UTF-8
    // character lie outside all of them and drop out.
    if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

Result<SecretBytes> derive_setup_key(std::string_view code, std::uint32_t iterations) {
  std::string normalized = normalize_setup_code(code);
  Result<Bytes> key = crypto::pbkdf2_sha256(as_bytes(normalized), as_bytes(kSetupSalt), iterations, 32);
  // Wiped before the result is looked at, so the copy of the code is also cleared when the
  // derivation fails.
  secure_wipe(normalized);
  if (!key) return fail(std::move(key.error()));
  return SecretBytes(std::move(*key));
}

// The parts are joined without separators, so their order has to match the server's. Covering the
// authority digest ties the proof to one authority: with another certificate in the answer the
// same code and nonce give a different value.
Bytes setup_proof(ByteView setup_key, ByteView nonce, ByteView authority_digest) {
  Bytes message = to_bytes(kSetupProofLabel);
  message.insert(message.end(), nonce.begin(), nonce.end());
  message.insert(message.end(), authority_digest.begin(), authority_digest.end());
  return crypto::hmac_sha256(setup_key, message);
}

Result<std::uint32_t> setup_iterations(const json::Document& answer) {
  const json::Document* kdf = member(answer, "kdf");
  const json::Document* version = member(answer, "version");
  // Prepared up front so that every rejection below reports the same text.
  Error unsupported("the server's setup proof is not supported (version " +
                    (version ? json::dump_document(*version) : std::string("null")) + ")");
  if (!kdf || text_member(*kdf, "alg") != "pbkdf2-sha256") return fail(std::move(unsupported));
  const json::Document* salt = member(*kdf, "salt");
  if (!salt || !salt->is_string() || salt->get<std::string>() != kSetupSalt) return fail(std::move(unsupported));
  std::optional<std::uint64_t> iterations = unsigned_member(*kdf, "iterations");
  // The count comes from a server that has proved nothing yet, so it is bounded before any work is
  // done with it. The upper bound also makes the cast to 32 bits lossless.
  if (!iterations || *iterations < kSetupMinIterations || *iterations > kSetupMaxIterations)
    return fail(std::move(unsupported));
  return static_cast<std::uint32_t>(*iterations);
}

Result<SetupHello> read_setup_hello(const json::Document& body) {
  SetupHello hello;
  Result<std::uint32_t> iterations = setup_iterations(body);
  if (!iterations) return fail(std::move(iterations.error()));
  hello.iterations = *iterations;
  const json::Document* ca_pem = member(body, "ca_pem");
  if (!ca_pem || !ca_pem->is_string()) return fail("no authority in the answer");
  Result<Bytes> authority = parse_pem(as_bytes(ca_pem->get_ref<const std::string&>()), "CERTIFICATE");
  if (!authority) return fail(std::move(authority.error()).context("invalid authority certificate"));
  hello.authority_digest = crypto::sha256(*authority);
  // A missing or undecodable proof is no error here. It stays empty, cannot equal a 32-byte HMAC,
  // and so ends as "setup_code_mismatch" in check_setup_code.
  if (const json::Document* sent = member(body, "proof"); sent && sent->is_string()) {
    if (Result<Bytes> decoded = decode_base64url_strict(sent->get_ref<const std::string&>())) hello.proof = std::move(*decoded);
  }

  SetupCheck& check = hello.check;
  check.rp_id = text_member(body, "rp_id");
  // The pin is the same digest that enters the proof, so a matching proof vouches for the pin as
  // well.
  check.ca_pin = to_hex(hello.authority_digest);
  check.version = text_member(body, "version");
  check.server_name = text_member(body, "server_name");
  const json::Document* resuming = member(body, "resuming");
  check.resuming = resuming && resuming->is_boolean() && resuming->get<bool>();
  std::optional<std::uint64_t> password_min = unsigned_member(body, "password_min");
  // A larger value is ignored, not truncated: 4294967296 would be cast to 0, whereas here the
  // default stays.
  if (password_min && *password_min <= std::numeric_limits<std::uint32_t>::max())
    check.password_min = static_cast<std::uint32_t>(*password_min);
  if (const json::Document* levels = member(body, "auth_levels"); levels && levels->is_array()) {
    for (const auto& level : *levels)
      if (level.is_string()) check.auth_levels.push_back(level.get<std::string>());
  }
  return hello;
}

Error new_api_error(std::string code, std::optional<std::string> field) {
  return Error(ApiError{0, std::move(code), std::move(field), std::nullopt});
}

Error console_unreachable_error(const tunnel::SocketAddress& address, const Error& transport) {
  return Error(ApiError{0, "console_unreachable", "address", address.to_string() + ": " + transport.to_string()});
}

Result<tunnel::SocketAddress> parse_server_address(std::string_view input) {
  std::string_view text = trim(input);
  if (text.starts_with("https://")) text.remove_prefix(8);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return fail(new_api_error("invalid_address", "address"));
  std::string full(text);
  std::size_t colon = full.rfind(':');
  // A port is recognised after a numeric host, or after a name whose first colon is also its last.
  bool has_port = is_socket_address_literal(full) ||
                  (colon != std::string::npos && parse_port(std::string_view(full).substr(colon + 1)) &&
                   full.find(':') == colon);
  if (!has_port) {
    std::string port = std::to_string(kSetupDefaultPort);
    // Several colons without a bracket are taken for bare IPv6, but so is a name with a bad port:
    // "localhost:65536" becomes "[localhost:65536]:8790", whose host does not resolve, giving
    // "address_not_found".
    bool ipv6_literal = full.find(':') != std::string::npos && full.find('[') == std::string::npos;
    full = ipv6_literal ? "[" + full + "]:" + port : full + ":" + port;
  }
  return resolve(full);
}

Result<SetupCheck> check_setup_code(std::string_view address_text, std::string_view code) {
  std::string normalized = normalize_setup_code(code);
  bool well_formed = normalized.size() == kSetupCodeLength;
  // Only the length was needed; derive_setup_key normalises the code again later.
  secure_wipe(normalized);
  if (!well_formed) return fail(new_api_error("invalid_code", "code"));
  Result<tunnel::SocketAddress> address = parse_server_address(address_text);
  if (!address) return fail(std::move(address.error()));

  Bytes nonce(kNonceBytes);
  if (!fill_random(nonce)) return fail("no randomness");
  auto client = net::build_setup_client(kHelloTimeout);
  if (!client) return fail(std::move(client.error()));
  net::HttpRequest request;
  request.url = "https://" + address->to_string() + "/api/v1/setup/app/hello?nonce=" + encode_base64url(nonce);
  Result<net::HttpAnswer> answer = (*client)->send(request);
  if (!answer) return fail(console_unreachable_error(*address, answer.error()));
  Result<json::Document> body = net::decode_document(*answer);
  if (!body) return fail(std::move(body.error()));
  Result<SetupHello> hello = read_setup_hello(*body);
  if (!hello) return fail(std::move(hello.error()));

  // This has to wait for the hello, since the server chooses the iteration count.
  Result<SecretBytes> key = derive_setup_key(code, hello->iterations);
  if (!key) return fail(std::move(key.error()));
  // Uses the nonce generated above, so a proof made for an earlier hello does not fit.
  if (!crypto::constant_time_equal(setup_proof(key->view(), nonce, hello->authority_digest), hello->proof))
    return fail(new_api_error("setup_code_mismatch", "code"));
  // create_owner puts this name into its URL and hands it to the enrollment client, so an unusable
  // one is refused now, before the user fills in the owner's details.
  if (auto name = net::parse_server_name(hello->check.rp_id); !name) return fail(std::move(name.error()));
  SetupCheck check = std::move(hello->check);
  check.address = *address;
  return check;
}

Result<std::string> create_owner(const SetupCheck& check, std::string_view code, const Owner& owner) {
  auto client = net::build_enrollment_client(check.ca_pin, check.rp_id, check.address.to_string());
  if (!client) return fail(std::move(client.error()));
  json::Document body = json::Document::object();
  bool offered = false;
  // The level is sent only if the server listed it. With levels "a" and "b", a choice of "c"
  // leaves the member out of the request altogether.
  for (const auto& level : check.auth_levels) offered = offered || level == owner.auth_level;
  if (!owner.auth_level.empty() && offered) body["auth_level"] = owner.auth_level;
  body["code"] = std::string(code);
  body["display_name"] = std::string(trim(owner.display_name));
  body["email"] = std::string(trim(owner.email));
  body["language"] = owner.language;
  // Sent exactly as typed, unlike the trimmed fields around it, since blanks can be part of a
  // password.
  body["password"] = owner.password;
  body["theme"] = "";
  body["username"] = std::string(trim(owner.username));

  net::HttpRequest post;
  post.method = "POST";
  post.url = "https://" + check.rp_id + ":" + std::to_string(check.address.port()) + "/api/v1/setup/app";
  post.headers = {{"X-Vorlith", "1"}, {"Content-Type", "application/json"}};
  std::string text = json::dump_document(body);
  post.body = to_bytes(text);
  secure_wipe(text);
  // The password now exists in the JSON tree, the dumped text and the request body. The first two
  // are cleared before sending; the body is needed until send returns and is cleared before the
  // answer is examined, so a failed request clears it too.
  secure_wipe(body["password"].get_ref<std::string&>());
  Result<net::HttpAnswer> answer = (*client)->send(post);
  if (post.body) secure_wipe(*post.body);
  if (!answer) return fail(std::move(answer.error()));
  Result<json::Document> reply = net::decode_document(*answer);
  if (!reply) return fail(std::move(reply.error()));
  const json::Document* link = member(*reply, "link");
  if (!link || !link->is_string()) return fail("no enrollment link in the answer");
  return link->get<std::string>();
}

}  // namespace vor::identity
