// The ES256 key of one authenticator credential, kept as its PKCS#8 document.
#pragma once

#include "base/bytes.h"
#include "base/error.h"

namespace vor::authenticator {

class CredentialKey {
 public:
  // A new P-256 key ("key generation" on failure).
  static Result<CredentialKey> generate();
  // From a PKCS#8 document ("key" when it is not a P-256 private key).
  static Result<CredentialKey> from_pkcs8(ByteView document);

  // The PKCS#8 document, public key included.
  const SecretBytes& pkcs8() const { return pkcs8_; }
  // The uncompressed point 04|x|y.
  const Bytes& public_point() const { return public_point_; }
  // DER ECDSA over SHA-256 of the message ("signature" on failure).
  Result<Bytes> sign(ByteView message) const;

 private:
  CredentialKey(SecretBytes scalar, SecretBytes pkcs8, Bytes point)
      : scalar_(std::move(scalar)), pkcs8_(std::move(pkcs8)), public_point_(std::move(point)) {}
  SecretBytes scalar_;
  SecretBytes pkcs8_;
  Bytes public_point_;
};

}  // namespace vor::authenticator
