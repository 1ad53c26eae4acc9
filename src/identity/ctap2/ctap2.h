// CTAP2 towards FIDO2 security keys: the client, its PIN/UV protocols, the
// CTAPHID and NFC transports and this machine's backend over them.
#pragma once

#include "identity/ctap2/client.h"
#include "identity/ctap2/ctaphid.h"
#include "identity/ctap2/host_backend.h"
#include "identity/ctap2/nfc_transport.h"
#include "identity/ctap2/pin_protocol.h"
#include "identity/ctap2/status.h"
#include "identity/ctap2/transport.h"
