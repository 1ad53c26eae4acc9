// Authenticators built in this program: the software authenticator (tests
// and development) and the platform authenticator over a fingerprint key store.
#pragma once

#include "identity/authenticator/credential_key.h"
#include "identity/authenticator/fingerprint_backend.h"
#include "identity/authenticator/soft_authenticator.h"
#include "identity/authenticator/soft_state.h"
