/*
 * Encodes and decodes the protocol's messages, field by field in wire order. Each write() has a
 * read() that must mirror it exactly, since most choices are marked by a single number in front
 * and the fields that follow depend on it. Outer types call inner ones through write_value and
 * read_value. A bad value is recorded in the Reader by fail() and not thrown, so whoever decodes
 * has to check the Reader before using the result.
 */
#include "mls/messages.h"

#include <algorithm>

namespace vor::mls {

void Credential::write(Writer& w) const {
  w.u16(credential_type);
  // The member and the namespace share a name; in front of :: the compiler looks only for the
  // namespace. A type other than basic is written as certificates, while read() accepts just basic
  // and x509.
  if (credential_type == credential_type::basic) w.opaque(identity);
  else write_value(w, certificates);
}

void Credential::read(Reader& r) {
  credential_type = r.u16();
  if (credential_type == credential_type::basic) read_value(r, identity);
  else if (credential_type == credential_type::x509) read_value(r, certificates);
  else r.fail("unknown credential type");
}

// The leaf without its signature, kept apart from write() so that the signed part can be encoded
// alone. The source byte decides what follows it: a lifetime, a parent hash, or nothing for an
// update.
void LeafNode::write_content(Writer& w) const {
  w.fields(encryption_key, signature_key, credential, capabilities);
  w.u8(std::uint8_t(leaf_node_source));
  if (leaf_node_source == LeafNodeSource::key_package) write_value(w, lifetime);
  else if (leaf_node_source == LeafNodeSource::commit) w.opaque(parent_hash);
  write_value(w, extensions);
}

void LeafNode::write(Writer& w) const {
  write_content(w);
  w.opaque(signature);
}

void LeafNode::read(Reader& r) {
  r.fields(encryption_key, signature_key, credential, capabilities);
  std::uint8_t source = r.u8();
  leaf_node_source = LeafNodeSource(source);
  if (leaf_node_source == LeafNodeSource::key_package) read_value(r, lifetime);
  else if (leaf_node_source == LeafNodeSource::commit) read_value(r, parent_hash);
  else if (leaf_node_source != LeafNodeSource::update) r.fail("unknown leaf node source");
  r.fields(extensions, signature);
}

void Node::write(Writer& w) const {
  // The tag is the variant's position plus one: 1 for a leaf, 2 for a parent. Reordering the
  // alternatives would change the encoding.
  w.u8(std::uint8_t(value.index() + 1));
  std::visit([&](const auto& v) { write_value(w, v); }, value);
}

void Node::read(Reader& r) {
  std::uint8_t type = r.u8();
  if (type == 1) read_value(r, value.emplace<LeafNode>());
  else if (type == 2) read_value(r, value.emplace<ParentNode>());
  else r.fail("unknown node type");
}

void PreSharedKeyId::write(Writer& w) const {
  w.u8(std::uint8_t(psktype));
  if (psktype == PskType::external) w.opaque(psk_id);
  else w.fields(usage, psk_group_id, psk_epoch);
  w.opaque(psk_nonce);
}

void PreSharedKeyId::read(Reader& r) {
  psktype = PskType(r.u8());
  if (psktype == PskType::external) read_value(r, psk_id);
  else if (psktype == PskType::resumption) r.fields(usage, psk_group_id, psk_epoch);
  else r.fail("unknown PSK type");
  read_value(r, psk_nonce);
}

// Derived from the variant's position, so the alternatives must stay in the order of the
// proposal_type numbers: Remove is third, at index 2, and gives 3.
std::uint16_t Proposal::type() const { return std::uint16_t(value.index() + 1); }

void Proposal::write(Writer& w) const {
  w.u16(type());
  std::visit([&](const auto& v) { write_value(w, v); }, value);
}

void Proposal::read(Reader& r) {
  switch (r.u16()) {
    case proposal_type::add: read_value(r, value.emplace<Add>()); break;
    case proposal_type::update: read_value(r, value.emplace<Update>()); break;
    case proposal_type::remove: read_value(r, value.emplace<Remove>()); break;
    case proposal_type::psk: read_value(r, value.emplace<PreSharedKey>()); break;
    case proposal_type::reinit: read_value(r, value.emplace<ReInit>()); break;
    case proposal_type::external_init: read_value(r, value.emplace<ExternalInit>()); break;
    case proposal_type::group_context_extensions: read_value(r, value.emplace<GroupContextExtensions>()); break;
    // A proposal has no length in front of its body, so an unknown one can't be skipped and the
    // decoding has to fail.
    default: r.fail("unknown proposal type");
  }
}

void ProposalOrRef::write(Writer& w) const {
  // 1 marks a proposal carried in full, 2 a reference to one sent earlier.
  w.u8(std::uint8_t(value.index() + 1));
  std::visit([&](const auto& v) { write_value(w, v); }, value);
}

void ProposalOrRef::read(Reader& r) {
  std::uint8_t type = r.u8();
  if (type == 1) read_value(r, value.emplace<Proposal>());
  else if (type == 2) read_value(r, value.emplace<Bytes>());
  else r.fail("unknown proposal-or-reference type");
}

void Sender::write(Writer& w) const {
  w.u8(std::uint8_t(sender_type));
  if (sender_type == SenderType::member || sender_type == SenderType::external) w.u32(leaf_index);
}

void Sender::read(Reader& r) {
  sender_type = SenderType(r.u8());
  switch (sender_type) {
    case SenderType::member:
    case SenderType::external: leaf_index = r.u32(); break;
    case SenderType::new_member_proposal:
    // No index is on the wire for these senders. Setting 0 keeps an earlier value from surviving
    // in a reused object.
    case SenderType::new_member_commit: leaf_index = 0; break;
    default: r.fail("unknown sender type");
  }
}

namespace {

// Writes no content type. FramedContent puts that byte in front itself, while a reader of
// PrivateMessageContent has to be told the type by its caller.
void write_content_body(Writer& w, const std::variant<Bytes, Proposal, Commit>& content) {
  std::visit([&](const auto& v) { write_value(w, v); }, content);
}

void read_content_body(Reader& r, std::variant<Bytes, Proposal, Commit>& content, ContentType type) {
  switch (type) {
    case ContentType::application: read_value(r, content.emplace<Bytes>()); break;
    case ContentType::proposal: read_value(r, content.emplace<Proposal>()); break;
    case ContentType::commit: read_value(r, content.emplace<Commit>()); break;
    default: r.fail("unknown content type");
  }
}

}  // namespace

void FramedContent::write_body(Writer& w) const { write_content_body(w, content); }
void FramedContent::read_body(Reader& r, ContentType type) { read_content_body(r, content, type); }

void FramedContent::write(Writer& w) const {
  w.fields(group_id, epoch, sender, authenticated_data);
  w.u8(std::uint8_t(content_type()));
  write_body(w);
}

void FramedContent::read(Reader& r) {
  r.fields(group_id, epoch, sender, authenticated_data);
  read_body(r, ContentType(r.u8()));
}

void FramedContentAuthData::write(Writer& w, ContentType type) const {
  w.opaque(signature);
  // Only a commit has a confirmation tag. The type is a parameter because nothing in this struct
  // tells which content it belongs to.
  if (type == ContentType::commit) w.opaque(confirmation_tag);
}

void FramedContentAuthData::read(Reader& r, ContentType type) {
  read_value(r, signature);
  if (type == ContentType::commit) read_value(r, confirmation_tag);
}

void PublicMessage::write(Writer& w) const {
  write_value(w, content);
  auth.write(w, content.content_type());
  if (content.sender.sender_type == SenderType::member) w.opaque(membership_tag);
}

void PublicMessage::read(Reader& r) {
  read_value(r, content);
  // The content has to be read first: its type decides whether a confirmation tag follows, and its
  // sender whether a membership tag does.
  auth.read(r, content.content_type());
  if (content.sender.sender_type == SenderType::member) read_value(r, membership_tag);
}

void MlsMessage::write(Writer& w) const {
  w.u16(version);
  w.u16(std::uint16_t(wire_format()));
  std::visit([&](const auto& v) { write_value(w, v); }, message);
}

void MlsMessage::read(Reader& r) {
  version = r.u16();
  // The ok() test keeps input too short to hold a version from being reported as an unsupported
  // one.
  if (r.ok() && version != kProtocolVersion) r.fail("unsupported protocol version");
  switch (WireFormat(r.u16())) {
    case WireFormat::public_message: read_value(r, message.emplace<PublicMessage>()); break;
    case WireFormat::private_message: read_value(r, message.emplace<PrivateMessage>()); break;
    case WireFormat::welcome: read_value(r, message.emplace<Welcome>()); break;
    case WireFormat::group_info: read_value(r, message.emplace<GroupInfo>()); break;
    case WireFormat::key_package: read_value(r, message.emplace<KeyPackage>()); break;
    default: r.fail("unknown wire format");
  }
}

void PrivateMessageContent::write(Writer& w) const {
  write_content_body(w, content);
  // Bytes, Proposal and Commit sit at index 0, 1 and 2, so application data gives content type 1.
  auth.write(w, ContentType(content.index() + 1));
  for (std::size_t i = 0; i < padding; ++i) w.u8(0);
}

void PrivateMessageContent::read(Reader& r, ContentType type) {
  read_content_body(r, content, type);
  auth.read(r, type);
  // The padding has no length field: whatever is left after the signature and tag counts as
  // padding, so this has to be the last read. A `padding` of 4 is written as four zeros and comes
  // back as 4.
  ByteView pad = r.rest();
  if (std::any_of(pad.begin(), pad.end(), [](std::uint8_t b) { return b != 0; })) r.fail("non-zero padding");
  padding = pad.size();
}

// Returns the first match, or null if there is none. The pointer refers into `list` and is valid
// only while the list is unchanged.
const Extension* find_extension(const std::vector<Extension>& list, std::uint16_t type) {
  for (const auto& e : list)
    if (e.extension_type == type) return &e;
  return nullptr;
}

}  // namespace vor::mls
