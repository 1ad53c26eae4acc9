/*
 * Converts a Credential to and from its marshalled form, two size-prefixed fields handled in the
 * same order both ways.
 */
#include "identity/tpm/credential.h"

#include "identity/tpm/wire.h"

namespace vor::tpm {

Result<Credential> parse_credential(ByteView bytes) {
  TpmReader r(bytes, "truncated credential");
  ByteView id_object = r.tpm2b();
  ByteView secret = r.tpm2b();
  if (!r.ok()) return r.truncated();
  // Both fields must use up the input exactly, so marshalling a parsed credential gives the same
  // bytes back.
  if (!r.at_end()) return fail("trailing bytes after the credential");
  if (id_object.empty() || secret.empty()) return fail("empty credential");
  return Credential{Bytes(id_object.begin(), id_object.end()), Bytes(secret.begin(), secret.end())};
}

Bytes marshal_credential(const Credential& credential) {
  TpmWriter w;
  w.tpm2b(credential.id_object).tpm2b(credential.encrypted_secret);
  return w.take();
}

}  // namespace vor::tpm
