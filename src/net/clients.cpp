/*
 * Turns connection details into HttpClient objects that differ in TLS trust, connect address and
 * time-out, and hands back the first error met on the way.
 */
#include "net/clients.h"

#include "net/tls.h"

namespace vor::net {

Result<std::shared_ptr<HttpClient>> build_device_client(ByteView authority_der, ByteView certificate_der, EVP_PKEY* key,
                                                        std::string_view host, std::string_view forward_address,
                                                        std::chrono::milliseconds timeout, std::string key_form) {
  auto name = parse_server_name(host);
  if (!name) return fail(std::move(name.error()));
  // The TLS configuration takes the parsed name, not the host text, so the name has to be parsed
  // before it.
  auto tls = TlsConfig::anchored(authority_der, certificate_der, key, *name, std::move(key_form));
  if (!tls) return fail(std::move(tls.error()));
  return HttpClient::create({std::string(forward_address), timeout, std::move(*tls)});
}

Result<std::shared_ptr<HttpClient>> build_enrollment_client(std::string fingerprint, std::string_view host,
                                                            std::string_view forward_address) {
  auto name = parse_server_name(host);
  if (!name) return fail(std::move(name.error()));
  return HttpClient::create({std::string(forward_address), kEnrollmentTimeout, TlsConfig::pinned(std::move(fingerprint), *name)});
}

Result<std::shared_ptr<HttpClient>> build_setup_client(std::chrono::milliseconds timeout) {
  // With std::nullopt, create() builds no connect-to entry, so libcurl resolves the host of each
  // URL itself.
  return HttpClient::create({std::nullopt, timeout, TlsConfig::any_certificate()});
}

}  // namespace vor::net
