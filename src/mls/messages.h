// The wire structures of MLS 1.0, each with its fields declared once. Every
// structure decodes and re-encodes byte for byte; which of them the group
// acts on is the group's concern, not the codec's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "mls/codec.h"

namespace vor::mls {

constexpr std::uint16_t kProtocolVersion = 1;  // mls10
constexpr std::uint16_t kCipherSuite = 1;      // X25519, AES-128-GCM, SHA-256, Ed25519

// The values follow the order of the alternatives in MlsMessage::message, because wire_format()
// derives the value as index + 1. A new format has to be added at the same place in both.
enum class WireFormat : std::uint16_t {
  public_message = 1,
  private_message = 2,
  welcome = 3,
  group_info = 4,
  key_package = 5,
};

// The values are tied to the order of the content variant in FramedContent, where content_type()
// adds 1 to the index.
enum class ContentType : std::uint8_t { application = 1, proposal = 2, commit = 3 };

enum class SenderType : std::uint8_t { member = 1, external = 2, new_member_proposal = 3, new_member_commit = 4 };

namespace extension_type {
// Types 1 to 5 are the range is_default_extension in ratchet_tree.cpp accepts, so a
// required_capabilities extension may name them without a leaf listing them.
constexpr std::uint16_t application_id = 1;
constexpr std::uint16_t ratchet_tree = 2;
constexpr std::uint16_t required_capabilities = 3;
constexpr std::uint16_t external_pub = 4;
constexpr std::uint16_t external_senders = 5;
}  // namespace extension_type

namespace proposal_type {
// Types 1 to 7 are treated as supported by default in is_default_proposal; a required type of 8 or
// above has to appear in the leaf's capabilities.
constexpr std::uint16_t add = 1;
constexpr std::uint16_t update = 2;
constexpr std::uint16_t remove = 3;
constexpr std::uint16_t psk = 4;
constexpr std::uint16_t reinit = 5;
constexpr std::uint16_t external_init = 6;
constexpr std::uint16_t group_context_extensions = 7;
}  // namespace proposal_type

namespace credential_type {
constexpr std::uint16_t basic = 1;
constexpr std::uint16_t x509 = 2;
}  // namespace credential_type

// The data stays as raw bytes, so an extension of an unknown type survives decoding and encoding.
// Code that needs the content decodes it separately, as supports_required_capabilities does with
// RequiredCapabilities.
struct Extension {
  std::uint16_t extension_type = 0;
  Bytes extension_data;
  MLS_FIELDS(extension_type, extension_data)
  bool operator==(const Extension&) const = default;
};

// Leaf validation looks up the protocol version, the cipher suite, the leaf's own credential type
// and each of its own extension types in these lists. An empty default value therefore fails
// validation.
struct Capabilities {
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> extensions;
  std::vector<std::uint16_t> proposals;
  std::vector<std::uint16_t> credentials;
  MLS_FIELDS(versions, cipher_suites, extensions, proposals, credentials)
  bool operator==(const Capabilities&) const = default;
};

struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  MLS_FIELDS(not_before, not_after)
  bool operator==(const Lifetime&) const = default;
};

struct Certificate {
  Bytes cert_data;
  MLS_FIELDS(cert_data)
  bool operator==(const Certificate&) const = default;
};

// credential_type decides which of the two payload fields means anything, which is why the codec
// is written by hand instead of with MLS_FIELDS. The defaulted comparison still covers both
// payloads, so leave the unused one empty.
struct Credential {
  std::uint16_t credential_type = credential_type::basic;
  Bytes identity;                         // basic
  std::vector<Certificate> certificates;  // x509
  void write(Writer& w) const;
  void read(Reader& r);
  bool operator==(const Credential&) const = default;
};

enum class LeafNodeSource : std::uint8_t { key_package = 1, update = 2, commit = 3 };

// leaf_node_source selects the conditional field: lifetime for key_package, parent_hash for
// commit, and neither for update. Equality compares them all regardless of the source.
struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource leaf_node_source = LeafNodeSource::commit;
  Lifetime lifetime;  // key_package
  Bytes parent_hash;  // commit
  std::vector<Extension> extensions;
  // Covers write_content and, for update and commit leaves, the group id and leaf index that
  // leaf_node_tbs appends. Changing any covered field means signing again.
  Bytes signature;

  // The fields the signature covers, without group id and leaf index.
  void write_content(Writer& w) const;
  void write(Writer& w) const;
  void read(Reader& r);
  bool operator==(const LeafNode&) const = default;
};

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  // Leaf indices, not node indices: leaf 3 is stored as 3 although it sits at node 6. Each must
  // name an occupied leaf below this node, which RatchetTree::from_nodes checks.
  std::vector<std::uint32_t> unmerged_leaves;
  MLS_FIELDS(encryption_key, parent_hash, unmerged_leaves)
  bool operator==(const ParentNode&) const = default;
};

struct Node {
  // In a tree, leaves belong at even node indices and parents at odd ones. The variant itself
  // can't enforce this, so from_nodes does.
  std::variant<LeafNode, ParentNode> value;
  void write(Writer& w) const;
  void read(Reader& r);
  bool operator==(const Node&) const = default;
};

using RatchetTreeNodes = std::vector<std::optional<Node>>;

struct KeyPackage {
  std::uint16_t version = kProtocolVersion;
  std::uint16_t cipher_suite = kCipherSuite;
  Bytes init_key;
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;
  MLS_FIELDS(version, cipher_suite, init_key, leaf_node, extensions, signature)
};

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  MLS_FIELDS(kem_output, ciphertext)
};

struct UpdatePathNode {
  Bytes encryption_key;
  // One ciphertext for each node in the resolution of the copath child, in resolution order, so a
  // receiver finds its own by position.
  std::vector<HpkeCiphertext> encrypted_path_secret;
  MLS_FIELDS(encryption_key, encrypted_path_secret)
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  MLS_FIELDS(leaf_node, nodes)
};

enum class PskType : std::uint8_t { external = 1, resumption = 2 };

// psktype chooses between psk_id and the three resumption fields; psk_nonce belongs to both kinds.
struct PreSharedKeyId {
  PskType psktype = PskType::external;
  Bytes psk_id;              // external
  std::uint8_t usage = 0;    // resumption
  Bytes psk_group_id;        // resumption
  std::uint64_t psk_epoch = 0;  // resumption
  Bytes psk_nonce;
  void write(Writer& w) const;
  void read(Reader& r);
};

struct Add {
  KeyPackage key_package;
  MLS_FIELDS(key_package)
};
struct Update {
  LeafNode leaf_node;
  MLS_FIELDS(leaf_node)
};
struct Remove {
  std::uint32_t removed = 0;
  MLS_FIELDS(removed)
};
struct PreSharedKey {
  PreSharedKeyId psk;
  MLS_FIELDS(psk)
};
struct ReInit {
  Bytes group_id;
  std::uint16_t version = kProtocolVersion;
  std::uint16_t cipher_suite = kCipherSuite;
  std::vector<Extension> extensions;
  MLS_FIELDS(group_id, version, cipher_suite, extensions)
};
struct ExternalInit {
  Bytes kem_output;
  MLS_FIELDS(kem_output)
};
struct GroupContextExtensions {
  std::vector<Extension> extensions;
  MLS_FIELDS(extensions)
};

struct Proposal {
  // The alternatives stand in the order of the proposal_type constants, one place lower: Remove is
  // at index 2 and has type 3.
  std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions> value;
  std::uint16_t type() const;
  void write(Writer& w) const;
  void read(Reader& r);
};

struct ProposalOrRef {
  std::variant<Proposal, Bytes> value;  // the proposal, or its reference
  void write(Writer& w) const;
  void read(Reader& r);
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  MLS_FIELDS(proposals, path)
};

// leaf_index has a meaning only for the member and external sender types, so check sender_type
// before using it.
struct Sender {
  SenderType sender_type = SenderType::member;
  std::uint32_t leaf_index = 0;  // member, or the external sender's index
  void write(Writer& w) const;
  void read(Reader& r);
  bool operator==(const Sender&) const = default;
};

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  // The order is part of the contract with content_type(): a Commit is at index 2 and yields 3,
  // which is ContentType::commit.
  std::variant<Bytes, Proposal, Commit> content;  // application data, proposal, commit

  ContentType content_type() const { return ContentType(content.index() + 1); }
  void write_body(Writer& w) const;
  // The variant is still unset while reading, so the caller has to supply the type that says which
  // alternative follows.
  void read_body(Reader& r, ContentType type);
  void write(Writer& w) const;
  void read(Reader& r);
};

// The struct doesn't record which content it belongs to. Both functions take the type because it
// decides whether confirmation_tag is on the wire.
struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commits only
  void write(Writer& w, ContentType type) const;
  void read(Reader& r, ContentType type);
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders only
  void write(Writer& w) const;
  void read(Reader& r);
};

struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  // Held as the raw byte, with a default of 0 that is no ContentType. It has to be converted
  // before it can be passed to PrivateMessageContent::read.
  std::uint8_t content_type = 0;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  MLS_FIELDS(group_id, epoch, content_type, authenticated_data, encrypted_sender_data, ciphertext)
};

struct GroupContext {
  std::uint16_t version = kProtocolVersion;
  std::uint16_t cipher_suite = kCipherSuite;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
  MLS_FIELDS(version, cipher_suite, group_id, epoch, tree_hash, confirmed_transcript_hash, extensions)
};

struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  std::uint32_t signer = 0;
  Bytes signature;
  // Writes the same fields in the same order as the list below, less the signature. A field added
  // to one list has to be added to the other, or signatures stop covering it.
  void write_tbs(Writer& w) const { w.fields(group_context, extensions, confirmation_tag, signer); }
  MLS_FIELDS(group_context, extensions, confirmation_tag, signer, signature)
};

struct EncryptedGroupSecrets {
  Bytes new_member;
  HpkeCiphertext encrypted_group_secrets;
  MLS_FIELDS(new_member, encrypted_group_secrets)
};

struct Welcome {
  std::uint16_t cipher_suite = kCipherSuite;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  MLS_FIELDS(cipher_suite, secrets, encrypted_group_info)
};

struct PathSecret {
  Bytes path_secret;
  MLS_FIELDS(path_secret)
};

struct GroupSecrets {
  Bytes joiner_secret;
  // An absent value is still written, as a single 0 byte; a present one is a 1 byte followed by
  // the secret.
  std::optional<PathSecret> path_secret;
  std::vector<PreSharedKeyId> psks;
  MLS_FIELDS(joiner_secret, path_secret, psks)
};

struct ExternalPub {
  Bytes external_pub;
  MLS_FIELDS(external_pub)
};

// The three lists are not treated alike: default extension and proposal types count as supported
// without being listed, while every credential type has to be listed by the leaf.
struct RequiredCapabilities {
  std::vector<std::uint16_t> extension_types;
  std::vector<std::uint16_t> proposal_types;
  std::vector<std::uint16_t> credential_types;
  MLS_FIELDS(extension_types, proposal_types, credential_types)
};

struct ExternalSender {
  Bytes signature_key;
  Credential credential;
  MLS_FIELDS(signature_key, credential)
};

struct MlsMessage {
  std::uint16_t version = kProtocolVersion;
  // wire_format() depends on this order: Welcome is at index 2 and gives 3, KeyPackage at index 4
  // gives 5.
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> message;
  WireFormat wire_format() const { return WireFormat(message.index() + 1); }
  void write(Writer& w) const;
  void read(Reader& r);
};

// The content a PrivateMessage encrypts; the padding must be zeros.
struct PrivateMessageContent {
  std::variant<Bytes, Proposal, Commit> content;
  FramedContentAuthData auth;
  // The number of padding bytes, not the bytes themselves; since they must be zeros, the count is
  // enough to reproduce them.
  std::size_t padding = 0;
  void write(Writer& w) const;
  // The content type comes from the PrivateMessage around it.
  void read(Reader& r, ContentType type);
};

struct SenderData {
  std::uint32_t leaf_index = 0;
  std::uint32_t generation = 0;
  std::array<std::uint8_t, 4> reuse_guard{};
  MLS_FIELDS(leaf_index, generation, reuse_guard)
};

// Finds an extension of a type in a list.
const Extension* find_extension(const std::vector<Extension>& list, std::uint16_t type);

}  // namespace vor::mls
