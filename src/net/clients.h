// The HTTP clients the program builds, each with its TLS set-up:
//  - the enrolled device's: trusts the enrolled authority, wants the server
//    host on the certificate, shows the device certificate;
//  - enrollment and owner creation: trusts the authority with a pinned
//    SHA-256 (lower-case hexadecimal), 60 s request time-out;
//  - first-setup hello: accepts any certificate and resolves the host itself,
//    because its caller proves the server by other means.
// The first two connect every request to the given forward address.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "net/http_client.h"

namespace vor::net {

inline constexpr std::chrono::milliseconds kEnrollmentTimeout{60'000};

// `key` signs the TLS client authentication (it may be a key store's key);
// the client keeps a reference to it. Fails with "invalid server name
// \"host\"", "invalid CA certificate: ..." or "invalid device certificate: ...".
// `key_form` is the key's diagnostic form.
Result<std::shared_ptr<HttpClient>> build_device_client(ByteView authority_der, ByteView certificate_der, EVP_PKEY* key,
                                                        std::string_view host, std::string_view forward_address,
                                                        std::chrono::milliseconds timeout,
                                                        std::string key_form = "DeviceKey");

Result<std::shared_ptr<HttpClient>> build_enrollment_client(std::string fingerprint, std::string_view host,
                                                            std::string_view forward_address);

Result<std::shared_ptr<HttpClient>> build_setup_client(std::chrono::milliseconds timeout);

}  // namespace vor::net
