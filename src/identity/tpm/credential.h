// The server's credential for TPM2_ActivateCredential. Its layout is ours to
// fix and lives only here: the marshalled TPM2B_ID_OBJECT (credential blob)
// immediately followed by the marshalled TPM2B_ENCRYPTED_SECRET (the seed
// encrypted to the endorsement key), nothing before, between or after.
#pragma once

#include "base/bytes.h"
#include "base/error.h"

namespace vor::tpm {

struct Credential {
  Bytes id_object;         // TPM2B_ID_OBJECT contents
  Bytes encrypted_secret;  // TPM2B_ENCRYPTED_SECRET contents
};

Result<Credential> parse_credential(ByteView bytes);
Bytes marshal_credential(const Credential& credential);

}  // namespace vor::tpm
