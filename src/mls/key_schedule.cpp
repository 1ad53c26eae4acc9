/*
 * Turns the secrets behind an epoch into the keys it uses and links one epoch to the next.
 * derive() mixes the previous init secret with the commit secret, then adds the PSK secret and the
 * GroupContext; from_epoch_secret() branches the result by label, and its init secret feeds the
 * next derive(). The transcript hashes form a second chain, confirmed and interim in turn.
 */
#include "mls/key_schedule.h"

namespace vor::mls {

EpochSecrets EpochSecrets::from_epoch_secret(ByteView epoch_secret) {
  EpochSecrets s;
  s.sender_data_secret = derive_secret(epoch_secret, "sender data");
  s.encryption_secret = derive_secret(epoch_secret, "encryption");
  s.exporter_secret = derive_secret(epoch_secret, "exporter");
  s.external_secret = derive_secret(epoch_secret, "external");
  s.confirmation_key = derive_secret(epoch_secret, "confirm");
  s.membership_key = derive_secret(epoch_secret, "membership");
  s.resumption_psk = derive_secret(epoch_secret, "resumption");
  s.epoch_authenticator = derive_secret(epoch_secret, "authentication");
  s.init_secret = derive_secret(epoch_secret, "init");
  return s;
}

EpochSecrets EpochSecrets::derive(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                                  ByteView group_context) {
  Bytes prk = extract(init_secret, commit_secret);
  Bytes joiner = expand_secret(prk, "joiner", group_context);
  Bytes member = extract(joiner, psk_secret);
  Bytes epoch_secret = expand_secret(member, "epoch", group_context);
  EpochSecrets s = from_epoch_secret(epoch_secret);
  // Taken from `member`, before the epoch step, so a new member can compute it from the joiner
  // secret and the PSK secret alone.
  s.welcome_secret = derive_secret(member, "welcome");
  s.joiner_secret = std::move(joiner);
  // `joiner` isn't wiped here: it has moved into the result, whose destructor wipes it.
  secure_wipe(prk);
  secure_wipe(member);
  secure_wipe(epoch_secret);
  return s;
}

void EpochSecrets::wipe() {
  for (Bytes* b : {&joiner_secret, &welcome_secret, &sender_data_secret, &encryption_secret, &exporter_secret,
                   &external_secret, &confirmation_key, &membership_key, &resumption_psk, &epoch_authenticator,
                   &init_secret})
    secure_wipe(*b);
}

Result<Bytes> mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context,
                           std::size_t length) {
  Bytes derived = derive_secret(exporter_secret, label);
  // The context is hashed first, so its length doesn't matter to the expansion.
  auto out = expand_with_label(derived, "exported", hash(context), length);
  secure_wipe(derived);
  return out;
}

Bytes zero_secret() { return Bytes(kHashSize, 0); }

Bytes confirmed_transcript_hash(ByteView interim_before, WireFormat wire_format, const FramedContent& content,
                                ByteView signature) {
  Writer w;
  w.raw(interim_before);
  w.u16(std::uint16_t(wire_format));
  write_value(w, content);
  // The confirmation tag is left out because it is computed over this hash;
  // interim_transcript_hash() adds it afterwards.
  w.opaque(signature);
  return hash(w.bytes());
}

Bytes interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag) {
  Writer w;
  w.raw(confirmed);
  w.opaque(confirmation_tag);
  return hash(w.bytes());
}

Result<Bytes> external_public_key(ByteView external_secret) {
  auto pair = derive_key_pair(external_secret);
  if (!pair) return fail(pair.error());
  return pair->public_key;
}

}  // namespace vor::mls
