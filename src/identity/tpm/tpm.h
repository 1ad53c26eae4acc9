// TPM 2.0 for the device key: command marshalling and response checks, the
// objects the device makes, reading endorsement keys and their certificates,
// the structures attestation parses, and the attestation itself.
#pragma once

#include "identity/tpm/attestation.h"
#include "identity/tpm/claims.h"
#include "identity/tpm/command.h"
#include "identity/tpm/credential.h"
#include "identity/tpm/objects.h"
#include "identity/tpm/reads.h"
#include "identity/tpm/structures.h"
#include "identity/tpm/wire.h"
