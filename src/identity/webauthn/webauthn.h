// What every security-key backend shares: the backend and prompt interfaces,
// reading WebAuthn options, and writing authenticator data and credential JSON.
#pragma once

#include "identity/webauthn/authenticator_data.h"
#include "identity/webauthn/backend.h"
#include "identity/webauthn/credential_json.h"
#include "identity/webauthn/key_prompt.h"
#include "identity/webauthn/options.h"
#include "identity/webauthn/random.h"
