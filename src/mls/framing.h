// Content authentication and the two protected forms: signed PublicMessage
// with its membership tag, and PrivateMessage encrypted under the secret tree
// with encrypted sender data.
#pragma once

#include "crypto/ec.h"
#include "mls/messages.h"
#include "mls/secret_tree.h"

namespace vor::mls {

struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::private_message;
  FramedContent content;
  FramedContentAuthData auth;
  void write(Writer& w) const;
  void read(Reader& r);
};

struct SenderDataKey {
  Bytes key;
  Bytes nonce;
};
SenderDataKey sender_data_key(ByteView sender_data_secret, ByteView ciphertext);

Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content, const GroupContext& context);
Result<void> sign_content(AuthenticatedContent& ac, const crypto::Ed25519PrivateKey& signature_key, const GroupContext& context);
bool verify_content(const AuthenticatedContent& ac, ByteView signature_public_key, const GroupContext& context);

Bytes membership_tag(ByteView membership_key, const AuthenticatedContent& ac, const GroupContext& context);
// Application data never goes out as a PublicMessage.
Result<PublicMessage> to_public_message(const AuthenticatedContent& ac, ByteView membership_key, const GroupContext& context);
// Checks the membership tag of a member's message; the signature is the caller's.
Result<AuthenticatedContent> from_public_message(const PublicMessage& pm, ByteView membership_key,
                                                 const GroupContext& context);

Result<PrivateMessage> protect_private(const AuthenticatedContent& ac, SecretTree& tree, ByteView sender_data_secret);
// Encrypts an encoded PrivateMessageContent under the sender's next key.
Result<PrivateMessage> seal_private(const FramedContent& content, ByteView plaintext, SecretTree& tree,
                                    ByteView sender_data_secret);
// The sender's leaf index comes out of the sender data; the signature is the caller's.
Result<AuthenticatedContent> unprotect_private(const PrivateMessage& pm, SecretTree& tree,
                                               ByteView sender_data_secret);

}  // namespace vor::mls
