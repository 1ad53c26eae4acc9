/*
 * Signs, authenticates and encrypts MLS content on the way out and undoes those layers on the way
 * in. Content is signed first over framed_content_tbs, then either wrapped as a PublicMessage with
 * a MAC for member senders or sealed as a PrivateMessage. Sealing takes a one-time key from the
 * sender's ratchet in the SecretTree, and encrypts the leaf index and generation separately under
 * a key derived from the finished ciphertext. Opening therefore runs in a fixed order: sender
 * data, then ratchet key, then content. Signature checking stays a separate call to
 * verify_content.
 */
#include "mls/framing.h"

#include <algorithm>

#include "mls/suite.h"

namespace vor::mls {

Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content, const GroupContext& context) {
  Writer w;
  w.u16(kProtocolVersion);
  w.u16(std::uint16_t(wire_format));
  write_value(w, content);
  SenderType type = content.sender.sender_type;
  // Binding the context ties a signature to one epoch's group state; for the remaining sender
  // types the context argument has no effect.
  if (type == SenderType::member || type == SenderType::new_member_commit) write_value(w, context);
  return w.take();
}

// The wire format and content must be final before this call, since both are signed. The
// confirmation tag isn't covered, so a commit can be signed first and given its tag afterwards.
Result<void> sign_content(AuthenticatedContent& ac, const crypto::Ed25519PrivateKey& signature_key, const GroupContext& context) {
  auto signature =
      sign_with_label(signature_key, "FramedContentTBS", framed_content_tbs(ac.wire_format, ac.content, context));
  if (!signature) return fail(signature.error());
  ac.auth.signature = std::move(*signature);
  return {};
}

bool verify_content(const AuthenticatedContent& ac, ByteView signature_public_key, const GroupContext& context) {
  return verify_with_label(signature_public_key, "FramedContentTBS",
                           framed_content_tbs(ac.wire_format, ac.content, context), ac.auth.signature);
}

Bytes membership_tag(ByteView membership_key, const AuthenticatedContent& ac, const GroupContext& context) {
  Writer w;
  w.raw(framed_content_tbs(ac.wire_format, ac.content, context));
  // The MAC covers the auth data too, so the signature and, for a commit, the confirmation tag
  // must be in place before the tag is computed.
  ac.auth.write(w, ac.content.content_type());
  return mac(membership_key, w.bytes());
}

void AuthenticatedContent::write(Writer& w) const {
  w.u16(std::uint16_t(wire_format));
  write_value(w, content);
  auth.write(w, content.content_type());
}

void AuthenticatedContent::read(Reader& r) {
  wire_format = WireFormat(r.u16());
  read_value(r, content);
  // The content has to be read first, because its type decides which auth fields follow.
  auth.read(r, content.content_type());
}

Result<PublicMessage> to_public_message(const AuthenticatedContent& ac, ByteView membership_key,
                                        const GroupContext& context) {
  if (ac.content.content_type() == ContentType::application) return fail("application data in a PublicMessage");
  PublicMessage pm{ac.content, ac.auth, {}};
  // The tag covers ac.wire_format, and the receiver recomputes it with public_message, so content
  // prepared for another wire format would be refused.
  if (ac.content.sender.sender_type == SenderType::member) pm.membership_tag = membership_tag(membership_key, ac, context);
  return pm;
}

Result<AuthenticatedContent> from_public_message(const PublicMessage& pm, ByteView membership_key,
                                                 const GroupContext& context) {
  if (pm.content.content_type() == ContentType::application) return fail("application data in a PublicMessage");
  AuthenticatedContent ac{WireFormat::public_message, pm.content, pm.auth};
  if (pm.content.sender.sender_type == SenderType::member &&
      !mac_equal(membership_tag(membership_key, ac, context), pm.membership_tag))
    return fail("invalid membership tag");
  return ac;
}

namespace {

Bytes sender_data_aad(ByteView group_id, std::uint64_t epoch, ContentType type) {
  Writer w;
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(std::uint8_t(type));
  return w.take();
}

// These fields travel in the clear beside the ciphertext; as associated data, a change to one of
// them makes decryption fail.
Bytes content_aad(ByteView group_id, std::uint64_t epoch, ContentType type, ByteView authenticated_data) {
  Writer w;
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(std::uint8_t(type));
  w.opaque(authenticated_data);
  return w.take();
}

RatchetKind ratchet_for(ContentType type) {
  return type == ContentType::application ? RatchetKind::application : RatchetKind::handshake;
}

}  // namespace

SenderDataKey sender_data_key(ByteView sender_data_secret, ByteView ciphertext) {
  // The sample is cut to the ciphertext's length when that is shorter than kHashSize. Because the
  // key and nonce depend on the ciphertext, content must be sealed before its sender data.
  ByteView sample = ciphertext.first(std::min(ciphertext.size(), kHashSize));
  return {*expand_with_label(sender_data_secret, "key", sample, kAeadKeySize),
          *expand_with_label(sender_data_secret, "nonce", sample, kAeadNonceSize)};
}

Result<PrivateMessage> protect_private(const AuthenticatedContent& ac, SecretTree& tree, ByteView sender_data_secret) {
  PrivateMessageContent body{ac.content.content, ac.auth, 0};
  Writer plain;
  body.write(plain);
  Bytes plaintext = plain.take();
  auto sealed = seal_private(ac.content, plaintext, tree, sender_data_secret);
  // Reached whether or not sealing succeeded, so the plaintext copy is cleared on both paths.
  secure_wipe(plaintext);
  return sealed;
}

Result<PrivateMessage> seal_private(const FramedContent& c, ByteView plaintext, SecretTree& tree,
                                    ByteView sender_data_secret) {
  if (c.sender.sender_type != SenderType::member) return fail("only members send private messages");
  ContentType type = c.content_type();
  auto key = tree.next(LeafIndex{c.sender.leaf_index}, ratchet_for(type));
  if (!key) return fail(key.error());

  SenderData sd;
  sd.leaf_index = c.sender.leaf_index;
  sd.generation = key->generation;
  Bytes guard = random_bytes(4);
  std::copy(guard.begin(), guard.end(), sd.reuse_guard.begin());
  // The random guard changes the first four nonce bytes, so that a generation used twice is
  // unlikely to repeat a nonce. XOR undoes itself: 0x5c with guard 0xa3 gives 0xff, and the
  // receiver's 0xff with 0xa3 gives 0x5c again.
  for (int i = 0; i < 4; ++i) key->nonce[i] ^= sd.reuse_guard[i];

  auto ciphertext =
      aead_seal(key->key, key->nonce, content_aad(c.group_id, c.epoch, type, c.authenticated_data), plaintext);
  secure_wipe(key->key);
  if (!ciphertext) return fail(ciphertext.error());
  SenderDataKey sdk = sender_data_key(sender_data_secret, *ciphertext);
  auto encrypted_sender = aead_seal(sdk.key, sdk.nonce, sender_data_aad(c.group_id, c.epoch, type), encode(sd));
  if (!encrypted_sender) return fail(encrypted_sender.error());
  return PrivateMessage{c.group_id, c.epoch, std::uint8_t(type), c.authenticated_data, std::move(*encrypted_sender),
                        std::move(*ciphertext)};
}

Result<AuthenticatedContent> unprotect_private(const PrivateMessage& pm, SecretTree& tree,
                                               ByteView sender_data_secret) {
  ContentType type = ContentType(pm.content_type);
  // The type arrives as a raw byte and picks the ratchet; without this check ratchet_for would
  // treat an unknown value as a handshake.
  if (type != ContentType::application && type != ContentType::proposal && type != ContentType::commit)
    return fail("unknown content type");
  SenderDataKey sdk = sender_data_key(sender_data_secret, pm.ciphertext);
  auto sender_bytes = aead_open(sdk.key, sdk.nonce, sender_data_aad(pm.group_id, pm.epoch, type), pm.encrypted_sender_data);
  if (!sender_bytes) return fail("sender data can't be decrypted");
  auto sd = decode<SenderData>(*sender_bytes);
  if (!sd) return fail(sd.error().context("sender data"));

  // The tree is touched before the content is authenticated, so Group passes in a copy and stores
  // it only once the message has been accepted.
  auto key = tree.get(LeafIndex{sd->leaf_index}, ratchet_for(type), sd->generation);
  if (!key) return fail(key.error());
  for (int i = 0; i < 4; ++i) key->nonce[i] ^= sd->reuse_guard[i];
  auto plaintext = aead_open(key->key, key->nonce, content_aad(pm.group_id, pm.epoch, type, pm.authenticated_data),
                             pm.ciphertext);
  if (!plaintext) return fail("message can't be decrypted");
  Reader r(*plaintext);
  PrivateMessageContent body;
  body.read(r, type);
  secure_wipe(*plaintext);
  if (!r.ok()) return fail(r.error());

  AuthenticatedContent ac;
  ac.wire_format = WireFormat::private_message;
  ac.content.group_id = pm.group_id;
  ac.content.epoch = pm.epoch;
  // The index is as the sender wrote it; callers must still look it up and reject one that has no
  // leaf.
  ac.content.sender = Sender{SenderType::member, sd->leaf_index};
  ac.content.authenticated_data = pm.authenticated_data;
  ac.content.content = std::move(body.content);
  ac.auth = std::move(body.auth);
  return ac;
}

}  // namespace vor::mls
