// The one-time enrollment link: "vorlith://enroll/vre1." followed by the
// URL-safe Base64 (no padding) of a JSON object with 13 one-letter keys that
// carry a complete WireGuard profile for a short-lived enrollment tunnel, the
// authority's SHA-256 pin, a secret for the enrollment request, and who and
// what it is for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/json_record.h"
#include "tunnel/netstack/netstack.h"

namespace vor::tunnel {

struct TunnelConfig;

struct EnrollmentLink {
  std::uint32_t v = 0;         // format version, 1
  Bytes s;                     // the 24-byte enrollment secret
  std::string ca;              // the authority's pin: 64 lower-case hex digits
  std::vector<std::string> e;  // WireGuard endpoints of the enrollment tunnel
  std::string k;               // the server's WireGuard public key
  std::string p;               // this tunnel's private key (secret)
  std::string q;               // the preshared key (secret)
  netstack::Ipv4Address a;     // our address inside the enrollment tunnel
  netstack::Ipv4Address g;     // the server's address inside it
  std::string u;               // the user the link was made for
  std::string n;               // the server's name
  std::string r;               // host name of the enrollment service behind the tunnel
  std::int64_t x = 0;          // expiry, Unix seconds; 0 or less: none

  EnrollmentLink() = default;
  EnrollmentLink(const EnrollmentLink&) = default;
  EnrollmentLink& operator=(const EnrollmentLink&) = default;
  EnrollmentLink(EnrollmentLink&&) = default;
  EnrollmentLink& operator=(EnrollmentLink&&) = default;
  ~EnrollmentLink();

  bool expired_at(std::int64_t unix_seconds) const { return x > 0 && x < unix_seconds; }
};

// A JSON string holding standard Base64 with canonical padding.
struct Base64Text {
  using type = Bytes;
  static constexpr std::string_view expected = "a base64 string";
  static Result<Bytes> parse(std::string_view text);
  static std::string format(const Bytes& bytes);
};

// A JSON string holding a dotted-decimal IPv4 address.
struct Ipv4Text {
  using type = netstack::Ipv4Address;
  static constexpr std::string_view expected = "IPv4 address";
  static Result<netstack::Ipv4Address> parse(std::string_view text);
  static std::string format(const netstack::Ipv4Address& address) { return address.to_string(); }
};

constexpr auto json_record(const EnrollmentLink*) {
  using namespace vor::json;
  using L = EnrollmentLink;
  return record<L>("struct EnrollmentLink", field("v", &L::v), field<TextForm<Base64Text>>("s", &L::s),
                   field("ca", &L::ca), field("e", &L::e), field("k", &L::k), field("p", &L::p), field("q", &L::q),
                   field<TextForm<Ipv4Text>>("a", &L::a), field<TextForm<Ipv4Text>>("g", &L::g), field("u", &L::u),
                   field("n", &L::n), field("r", &L::r), field("x", &L::x));
}

inline constexpr std::string_view kEnrollmentLinkPrefix = "vorlith://enroll/vre1.";
inline constexpr std::size_t kEnrollmentPayloadLimit = 4096;

// Errors: "not a Vorlith enrollment link", "enrollment link too long",
// "malformed enrollment link" (alone, or over the decoder's or JSON reader's error).
Result<EnrollmentLink> parse_enrollment_link(std::string_view text);
// The decoded payload as an EnrollmentLink, or the JSON reader's error.
Result<EnrollmentLink> read_enrollment_link_json(ByteView payload);
// The enrollment tunnel: the link's endpoints, keys and addresses, TCP port 8443.
TunnelConfig enrollment_tunnel_config(const EnrollmentLink& link);
// "VorEnroll " and the URL-safe Base64 (no padding) of the secret.
std::string enroll_authorization_value(const EnrollmentLink& link);

}  // namespace vor::tunnel
