// RSA public keys from their numbers, as the TPM and its certificates give
// them: big-endian unsigned integers, leading zeros allowed.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/openssl_ptr.h"

namespace vor::crypto {

Result<EvpPkey> rsa_public_key_object(ByteView modulus, ByteView exponent);
// The key's DER SubjectPublicKeyInfo.
Result<Bytes> rsa_public_key_der(ByteView modulus, ByteView exponent);

}  // namespace vor::crypto
