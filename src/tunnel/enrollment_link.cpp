/*
 * Turns the text of an enrollment link into a checked record, and derives from that record the
 * tunnel's configuration and the value that authorises the request. Parsing runs from the cheapest
 * check to the dearest: prefix, length, Base64, JSON, then the field rules.
 */
#include "tunnel/enrollment_link.h"

#include "base/text.h"
#include "tunnel/tunnel.h"

namespace vor::tunnel {

// Each copy of a link wipes its own three fields when it ends.
EnrollmentLink::~EnrollmentLink() {
  secure_wipe(s);
  secure_wipe(p);
  secure_wipe(q);
}

Result<Bytes> Base64Text::parse(std::string_view text) { return decode_base64(text); }
std::string Base64Text::format(const Bytes& bytes) { return encode_base64(bytes); }

Result<netstack::Ipv4Address> Ipv4Text::parse(std::string_view text) {
  auto address = netstack::Ipv4Address::parse(text);
  if (!address) return fail("invalid IPv4 address syntax");
  return *address;
}

Result<EnrollmentLink> read_enrollment_link_json(ByteView payload) { return json::from_bytes<EnrollmentLink>(payload); }

Result<EnrollmentLink> parse_enrollment_link(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (!text.starts_with(kEnrollmentLinkPrefix)) return fail("not a Vorlith enrollment link");
  const std::string_view payload = text.substr(kEnrollmentLinkPrefix.size());
  // The limit counts encoded characters, so at most 3072 bytes are ever decoded.
  if (payload.size() > kEnrollmentPayloadLimit) return fail("enrollment link too long");
  auto json_bytes = decode_base64url_strict(payload);
  if (!json_bytes) return fail(std::move(json_bytes.error()).context("malformed enrollment link"));
  auto link = read_enrollment_link_json(*json_bytes);
  // Wiped before the result is looked at, so the plain JSON with its keys is cleared on failure
  // too.
  secure_wipe(*json_bytes);
  if (!link) return fail(std::move(link.error()).context("malformed enrollment link"));
  // The size of `s` is in decoded bytes, that of `ca` in characters. Expiry is not judged here;
  // callers ask expired_at.
  if (link->v != 1 || link->s.size() != 24 || link->ca.size() != 64 || link->e.empty()) {
    return fail("malformed enrollment link");
  }
  return link;
}

TunnelConfig enrollment_tunnel_config(const EnrollmentLink& link) {
  TunnelConfig config;
  config.endpoints = link.e;
  config.server_key = link.k;
  config.private_key = link.p;
  config.preshared_key = link.q;
  config.tcp_ports = {8443};
  config.address = link.a;
  config.gateway = link.g;
  return config;
}

std::string enroll_authorization_value(const EnrollmentLink& link) { return "VorEnroll " + encode_base64url(link.s); }

}  // namespace vor::tunnel
