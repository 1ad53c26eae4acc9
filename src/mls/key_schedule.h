// The epoch key schedule, the transcript hashes and the exporter.
#pragma once

#include "mls/messages.h"
#include "mls/suite.h"

namespace vor::mls {

// Everything an epoch derives from its epoch secret.
struct EpochSecrets {
  Bytes joiner_secret;   // empty for epoch 0
  Bytes welcome_secret;  // empty for epoch 0
  Bytes sender_data_secret;
  Bytes encryption_secret;
  Bytes exporter_secret;
  Bytes external_secret;
  Bytes confirmation_key;
  Bytes membership_key;
  Bytes resumption_psk;
  Bytes epoch_authenticator;
  Bytes init_secret;  // the next epoch's

  EpochSecrets() = default;
  EpochSecrets(const EpochSecrets&) = default;
  EpochSecrets(EpochSecrets&&) = default;
  EpochSecrets& operator=(const EpochSecrets&) = default;
  EpochSecrets& operator=(EpochSecrets&&) = default;
  ~EpochSecrets() { wipe(); }

  static EpochSecrets from_epoch_secret(ByteView epoch_secret);
  // The secrets of an epoch from the previous init secret, the commit secret,
  // the PSK secret (zeros without PSKs) and the epoch's encoded GroupContext.
  static EpochSecrets derive(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                             ByteView group_context);
  void wipe();
  MLS_FIELDS(joiner_secret, welcome_secret, sender_data_secret, encryption_secret, exporter_secret, external_secret,
             confirmation_key, membership_key, resumption_psk, epoch_authenticator, init_secret)
};

Result<Bytes> mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context,
                           std::size_t length);

Bytes zero_secret();

Bytes confirmed_transcript_hash(ByteView interim_before, WireFormat wire_format, const FramedContent& content,
                                ByteView signature);
Bytes interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag);

// The public key of the epoch's external key pair.
Result<Bytes> external_public_key(ByteView external_secret);

}  // namespace vor::mls
