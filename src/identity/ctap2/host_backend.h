// The security-key backend of this program: the CTAP2 client over the USB
// (hidraw) and NFC (PC/SC) keys of this machine. There is no platform
// authenticator here, so a registration that asks for one fails with
// "hello_unavailable".
#pragma once

#include <memory>

#include "identity/ctap2/transport.h"
#include "identity/webauthn/webauthn.h"

namespace vor::ctap2 {

// USB keys first, then a key held on an NFC reader.
std::unique_ptr<TransportSource> host_transport_source();

std::unique_ptr<webauthn::SecurityKeyBackend> security_key_backend(std::shared_ptr<webauthn::KeyPrompt> prompt);
// The same over another source of keys.
std::unique_ptr<webauthn::SecurityKeyBackend> security_key_backend(std::shared_ptr<webauthn::KeyPrompt> prompt,
                                                                   std::unique_ptr<TransportSource> source);

}  // namespace vor::ctap2
