/*
 * Keeps one member's view of an MLS group: creating or joining it, exchanging messages and moving
 * from epoch to epoch. A GroupState holds what belongs to one epoch, and a commit is worked out in
 * a new GroupState beside the current one, so a failure midway leaves the current tree and key
 * schedule in place. Removals made here wait in pending_ until merge_pending_commit, while another
 * member's commit replaces state_ at once and discards the pending one. Entering an epoch as a
 * member goes through enter_epoch, except for the first epoch, which Group::create sets up itself.
 * Retired epochs keep what is needed to read late application messages.
 */
#include "mls/group.h"

#include <algorithm>

#include "crypto/hpke.h"
#include "mls/suite.h"

namespace vor::mls {

namespace {

// First byte of a serialized group, and the only format marker in it; a change to the fields or
// their order in GroupState::write needs a new number.
constexpr std::uint8_t kStateVersion = 1;
constexpr std::string_view kExternalInitLabel = "MLS 1.0 external init secret";

// GREASE values (0x0A0A, 0x1A1A, ... 0xEAEA) are there to be ignored.
bool is_grease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 12) == ((v >> 4) & 0x0f); }

// Refuses a group whose context holds an extension this code doesn't handle, rather than joining
// and ignoring it. GREASE types pass: 0x2A2A has equal high nibbles and low nibbles of A, while
// 0x2A3A fails because 2 and 3 differ.
Result<void> check_group_extensions(const std::vector<Extension>& extensions) {
  for (const Extension& e : extensions) {
    if (e.extension_type == extension_type::required_capabilities) {
      auto supported = supports_required_capabilities(own_capabilities(), e.extension_data);
      if (!supported) return fail(supported.error());
      if (!*supported) return fail("required capabilities not supported");
    } else if (e.extension_type != extension_type::external_senders && !is_grease(e.extension_type)) {
      return fail("unsupported group context extension");
    }
  }
  return {};
}

// Two empty results compare equal, so a caller must check that there is an identity before
// comparing, as process_commit does.
std::optional<std::string> identity_of(const Credential& c) {
  if (c.credential_type != credential_type::basic) return std::nullopt;
  return to_text(c.identity);
}

// Hashes the whole authenticated message, signature included, so the same proposal sent twice
// under different signatures has two references. A later commit names the proposal by this value.
Bytes proposal_reference(const AuthenticatedContent& ac) { return ref_hash("MLS 1.0 Proposal Reference", encode(ac)); }

// The external_pub extension's data is an ExternalPub, whose key is itself
// length-prefixed (33 bytes in all). ts-mls 1.6.4 writes the bare 32-byte key
// instead and refuses the prefixed form ("Invalid public key"), so both forms
// are read and the bare one is written until those peers read the other.
Result<ExternalPub> read_external_pub(const Bytes& data) {
  if (data.size() == 32) return ExternalPub{data};
  auto prefixed = decode<ExternalPub>(data);
  if (!prefixed || prefixed->external_pub.size() != 32) return fail("invalid external_pub");
  return prefixed;
}

Bytes message_bytes(MlsMessage m) { return encode(m); }

// The joiner calls this on its sender context and the members on their recipient context; both
// export the same bytes, which then stand in for the epoch's init secret.
Result<Bytes> external_init_secret(crypto::hpke::Context& context) {
  return context.export_secret(as_bytes(kExternalInitLabel), kHashSize);
}

// Moves the current epoch into the past epochs of `next`.
void retire_epoch(const GroupState& current, GroupState& next) {
  next.past_epochs = current.past_epochs;
  PastEpoch past;
  past.context = current.context;
  past.sender_data_secret = current.secrets.sender_data_secret;
  past.secret_tree = current.secret_tree;
  past.secret_tree.drop_reserved();  // nothing more is sent in a past epoch
  // The past tree isn't kept, only what is needed to check signatures and name senders. Blank
  // leaves are skipped, so the leaf index is stored with each entry: leaves 0 and 2 give two
  // entries, and position 1 holds leaf 2.
  for (std::uint32_t i = 0; i < current.tree.leaf_count().value; ++i)
    if (const LeafNode* l = current.tree.leaf(LeafIndex{i}))
      past.signers.push_back({i, l->signature_key, l->credential});
  // The newest epoch goes to the back and trimming takes from the front. If the limit were 2 with
  // epochs 4 and 5 kept, retiring epoch 6 would leave 5 and 6.
  next.past_epochs.push_back(std::move(past));
  while (next.past_epochs.size() > kPastEpochsKept) next.past_epochs.erase(next.past_epochs.begin());
}

// The rest of an epoch change once the commit's content is known: transcript,
// key schedule, confirmation tag and a fresh secret tree.
Result<void> enter_epoch(GroupState& next, const GroupState& current, const AuthenticatedContent& ac,
                         ByteView init_secret, ByteView commit_secret, bool check_tag, Bytes* tag_out) {
  // Needs the commit's signature, so a commit is signed before this runs. The hash must be in
  // next.context before that context is encoded into the key schedule, or the secrets would differ
  // from those of the other members.
  next.context.confirmed_transcript_hash =
      confirmed_transcript_hash(current.interim_transcript_hash, ac.wire_format, ac.content, ac.auth.signature);
  next.secrets = EpochSecrets::derive(init_secret, commit_secret, zero_secret(), encode(next.context));
  Bytes tag = mac(next.secrets.confirmation_key, next.context.confirmed_transcript_hash);
  // A receiver compares the tag to prove it reached the same secrets as the committer. The
  // committer passes false, because its tag doesn't exist until now, and takes it from tag_out. On
  // failure `next` is half changed and must be dropped.
  if (check_tag && !mac_equal(tag, ac.auth.confirmation_tag)) return fail("invalid confirmation tag");
  if (tag_out) *tag_out = tag;
  next.confirmation_tag = tag;
  // The tag feeds the interim hash, which the next commit's confirmed hash starts from, so the
  // epochs form one chain.
  next.interim_transcript_hash = interim_transcript_hash(next.context.confirmed_transcript_hash, tag);
  // Sized by the tree after the commit's removals and additions, so the tree must be final here.
  next.secret_tree = SecretTree(next.tree.leaf_count(), next.secrets.encryption_secret);
  // Stored proposals belong to the epoch being left; a reference to one of them no longer resolves
  // afterwards.
  next.pending_proposals.clear();
  next.keys.prune(next.tree);
  return {};
}

// Returns an unfinished leaf: it has no signature, and the caller must set the encryption key.
// Group::create also changes the source to key_package.
LeafNode new_leaf(const SignatureKey& key, const Credential& credential) {
  LeafNode leaf;
  leaf.signature_key = key.public_key;
  leaf.credential = credential;
  leaf.capabilities = own_capabilities();
  leaf.leaf_node_source = LeafNodeSource::commit;
  return leaf;
}

}  // namespace

Result<SignatureKey> SignatureKey::from_seed(ByteView seed) {
  auto imported = crypto::Ed25519PrivateKey::import(seed);
  if (!imported) return fail(imported.error());
  auto public_key = imported->public_key();
  if (!public_key) return fail(public_key.error());
  return SignatureKey{std::move(*imported), std::move(*public_key)};
}

SignatureKey SignatureKey::generate() {
  crypto::KeyPair pair = generate_signature_key();
  // A freshly made seed always imports.
  return *from_seed(pair.private_key.view());
}

// Serves both as what our leaves advertise and as the measure for a group's required capabilities,
// so an entry added here makes this code accept groups that demand it.
Capabilities own_capabilities() {
  Capabilities c;
  c.versions = {kProtocolVersion};
  c.cipher_suites = {kCipherSuite};
  c.credentials = {credential_type::basic};
  return c;
}

void GroupState::write(Writer& w) const {
  // The order must match GroupState::read. The tree is written as its node list and rebuilt on
  // reading.
  w.fields(context, tree.to_nodes(), keys, secrets, secret_tree, interim_transcript_hash, confirmation_tag, active,
           past_epochs, pending_proposals);
}

void GroupState::read(Reader& r) {
  RatchetTreeNodes nodes;
  r.fields(context, nodes, keys, secrets, secret_tree, interim_transcript_hash, confirmation_tag, active, past_epochs,
           pending_proposals);
  if (!r.ok()) return;
  auto decoded = RatchetTree::from_nodes(nodes);
  // Nodes can parse and still not form a valid tree; the failure is put on the reader, where
  // Group::deserialize finds it through r.ok().
  if (!decoded) return r.fail(decoded.error().to_string());
  tree = std::move(*decoded);
}

Result<Group> Group::create(ByteView group_id, const SignatureKey& key, const Credential& credential,
                            std::uint64_t now_seconds) {
  crypto::KeyPair encryption = crypto::x25519_generate();
  LeafNode leaf = new_leaf(key, credential);
  leaf.encryption_key = encryption.public_key;
  leaf.leaf_node_source = LeafNodeSource::key_package;
  // now_seconds must be at least kLeafValidBefore, since the subtraction is unsigned and would
  // wrap.
  leaf.lifetime = {now_seconds - kLeafValidBefore, now_seconds + kLeafValidAfter};
  // Signs the leaf for this group and leaf 0, the creator's place, so the fields above must be set
  // before it.
  if (auto s = sign_leaf_node(leaf, key.private_key, group_id, LeafIndex{0}); !s) return fail(s.error());

  Group g;
  GroupState& s = g.state_;
  s.tree = RatchetTree(leaf);
  s.keys = TreeKeys(LeafIndex{0}, encryption.private_key.bytes(), encryption.public_key);
  s.context.group_id = Bytes(group_id.begin(), group_id.end());
  s.context.epoch = 0;
  s.context.tree_hash = s.tree.root_hash();
  // The first epoch follows no commit, so there are no init and commit secrets to derive from; a
  // random epoch secret takes their place.
  Bytes epoch_secret = random_bytes(kHashSize);
  s.secrets = EpochSecrets::from_epoch_secret(epoch_secret);
  secure_wipe(epoch_secret);
  // No commit means an empty confirmed transcript hash, so the tag is a MAC over nothing. The
  // interim hash built from it is where the first commit's transcript starts.
  s.confirmation_tag = mac(s.secrets.confirmation_key, {});
  s.interim_transcript_hash = interim_transcript_hash({}, s.confirmation_tag);
  s.secret_tree = SecretTree(s.tree.leaf_count(), s.secrets.encryption_secret);
  return g;
}

// Joins without an invitation by writing an external commit against a published GroupInfo. The
// returned group is already in the following epoch, but the other members get there only by
// processing the returned commit, so the two belong together.
Result<Group::Joined> Group::join_external(ByteView group_info_message, const SignatureKey& key,
                                           const Credential& credential, bool resync) {
  auto message = decode<MlsMessage>(group_info_message);
  if (!message) return fail(message.error());
  const GroupInfo* info = std::get_if<GroupInfo>(&message->message);
  if (!info) return fail("not a GroupInfo");
  const GroupContext& old_context = info->group_context;
  if (old_context.version != kProtocolVersion || old_context.cipher_suite != kCipherSuite)
    return fail("unsupported cipher suite");
  if (auto r = check_group_extensions(old_context.extensions); !r) return fail(r.error());

  const Extension* tree_ext = find_extension(info->extensions, extension_type::ratchet_tree);
  const Extension* pub_ext = find_extension(info->extensions, extension_type::external_pub);
  if (!tree_ext) return fail("GroupInfo without a ratchet tree");
  if (!pub_ext) return fail("GroupInfo without an external public key");
  auto external_pub = read_external_pub(pub_ext->extension_data);
  if (!external_pub) return fail(external_pub.error());
  auto tree = RatchetTree::decode(tree_ext->extension_data);
  if (!tree) return fail(tree.error().context("ratchet tree"));
  // The tree arrives in an extension; this ties it to the hash in the signed group context. It
  // comes before the signature check because the signer's key is read from this tree.
  if (tree->root_hash() != old_context.tree_hash) return fail("tree hash mismatch");
  if (auto r = tree->verify_parent_hashes(); !r) return fail(r.error());
  if (auto r = validate_tree_leaves(*tree, old_context.group_id, old_context.extensions); !r) return fail(r.error());
  const LeafNode* signer = tree->leaf(LeafIndex{info->signer});
  Writer tbs;
  info->write_tbs(tbs);
  if (!signer || !verify_with_label(signer->signature_key, "GroupInfoTBS", tbs.bytes(), info->signature))
    return fail("invalid GroupInfo signature");

  // Holds just what a joiner can know of the old epoch, without its secrets. That is enough for
  // enter_epoch, which reads only the interim transcript hash from it.
  GroupState current;
  current.context = old_context;
  current.tree = *tree;
  current.interim_transcript_hash =
      interim_transcript_hash(old_context.confirmed_transcript_hash, info->confirmation_tag);

  // Encapsulates to the group's external key. The output goes into ExternalInit, from which the
  // members recover the same context and so the same init secret.
  auto hpke = crypto::hpke::setup_sender(external_pub->external_pub, {});
  if (!hpke) return fail(hpke.error());
  auto init_secret = external_init_secret(hpke->context);
  if (!init_secret) return fail(init_secret.error());

  Commit commit;
  commit.proposals.push_back({Proposal{ExternalInit{hpke->enc}}});
  GroupState next = current;
  // A leaf with our own signature key is replaced even without resync. With resync, a leaf with an
  // equal credential but another key counts too, and the lowest index wins. At most one leaf is
  // removed, which is also the limit in process_commit.
  std::optional<LeafIndex> old_leaf = tree->find_leaf_by_signature_key(key.public_key);
  if (!old_leaf && resync) {
    for (std::uint32_t i = 0; i < tree->leaf_count().value && !old_leaf; ++i)
      if (const LeafNode* l = tree->leaf(LeafIndex{i}); l && l->credential == credential) old_leaf = LeafIndex{i};
  }
  if (old_leaf) {
    commit.proposals.push_back({Proposal{Remove{old_leaf->value}}});
    next.tree.remove_leaf(*old_leaf);
  }

  LeafNode leaf = new_leaf(key, credential);
  leaf.encryption_key = crypto::x25519_generate().public_key;  // replaced by the path's own key
  // The old leaf must be gone before this one is added, the order process_commit follows;
  // otherwise the joiner and the members could disagree on its index.
  LeafIndex own = next.tree.add_leaf(leaf);
  next.keys = TreeKeys(own, {}, {});
  // Set before the path is created, because create_update_path works with the new epoch's context.
  next.context.epoch = old_context.epoch + 1;
  auto path = create_update_path(next.tree, next.keys, leaf, key.private_key, next.context);
  if (!path) return fail(path.error());
  commit.path = path->path;

  AuthenticatedContent ac;
  ac.wire_format = WireFormat::public_message;
  // A joiner has no leaf in the old epoch, so the 0 is only a filler; receivers take the real
  // index from their own add_leaf. The epoch and the signing context are the old ones, since that
  // is where members process the commit.
  ac.content = FramedContent{old_context.group_id, old_context.epoch, Sender{SenderType::new_member_commit, 0}, {},
                             std::move(commit)};
  if (auto s = sign_content(ac, key.private_key, old_context); !s) return fail(s.error());
  Bytes tag;
  // The order is fixed: the signature feeds the transcript, the transcript gives the tag, and only
  // then can the tag be put on the message.
  if (auto e = enter_epoch(next, current, ac, *init_secret, path->commit_secret, false, &tag); !e) return fail(e.error());
  ac.auth.confirmation_tag = tag;

  Joined joined;
  joined.group.state_ = std::move(next);
  // The membership tag stays empty because a joiner doesn't hold the old epoch's membership key.
  joined.commit = message_bytes(MlsMessage{kProtocolVersion, PublicMessage{ac.content, ac.auth, {}}});
  return joined;
}

Result<void> Group::require_active() const {
  if (!active()) return fail("not an active member of the group");
  return {};
}

// Carries the tree and the external key, so join_external needs no other input. The key comes from
// this epoch's external secret and members refuse a public commit for another epoch, so the result
// is of use only until the next commit.
Result<Bytes> Group::group_info(const SignatureKey& key) const {
  if (auto a = require_active(); !a) return fail(a.error());
  auto external_pub = external_public_key(state_.secrets.external_secret);
  if (!external_pub) return fail(external_pub.error());
  GroupInfo info;
  info.group_context = state_.context;
  info.extensions.push_back({extension_type::external_pub, *external_pub});
  info.extensions.push_back({extension_type::ratchet_tree, state_.tree.encode()});
  info.confirmation_tag = state_.confirmation_tag;
  info.signer = own_leaf().value;
  Writer tbs;
  // The fields that are signed must be filled in before this point; the signature is the one added
  // afterwards.
  info.write_tbs(tbs);
  auto signature = sign_with_label(key.private_key, "GroupInfoTBS", tbs.bytes());
  if (!signature) return fail(signature.error());
  info.signature = std::move(*signature);
  return message_bytes(MlsMessage{kProtocolVersion, std::move(info)});
}

// Prepares the removal in a copy and leaves it in pending_, replacing an earlier pending commit.
// Until the merge, this member keeps sending and reading in the old epoch.
Result<Bytes> Group::commit_removal(const std::vector<LeafIndex>& leaves, const SignatureKey& key) {
  if (auto a = require_active(); !a) return fail(a.error());
  if (leaves.empty()) return fail("nothing to remove");
  GroupState next = state_;
  Commit commit;
  for (LeafIndex l : leaves) {
    if (l == own_leaf()) return fail("a member can't remove itself");
    // Looks in the changed copy, so a repeated leaf is caught: for {3, 3} the first round blanks
    // leaf 3 and the second finds nobody there.
    if (!next.tree.leaf(l)) return fail("no member at leaf " + std::to_string(l.value));
    commit.proposals.push_back({Proposal{Remove{l.value}}});
    next.tree.remove_leaf(l);
  }
  next.context.epoch = epoch() + 1;
  LeafNode leaf = *state_.tree.leaf(own_leaf());
  auto path = create_update_path(next.tree, next.keys, leaf, key.private_key, next.context);
  if (!path) return fail(path.error());
  commit.path = path->path;

  AuthenticatedContent ac;
  ac.wire_format = WireFormat::private_message;
  ac.content = FramedContent{group_id(), epoch(), Sender{SenderType::member, own_leaf().value}, {}, std::move(commit)};
  if (auto s = sign_content(ac, key.private_key, state_.context); !s) return fail(s.error());
  Bytes tag;
  // The current init secret carries over into the new key schedule, so a member needs both it and
  // the path's commit secret to follow.
  if (auto e = enter_epoch(next, state_, ac, state_.secrets.init_secret, path->commit_secret, false, &tag); !e)
    return fail(e.error());
  ac.auth.confirmation_tag = tag;
  // The handshake key is used up whether or not the commit is merged.
  auto pm = protect_private(ac, state_.secret_tree, state_.secrets.sender_data_secret);
  if (!pm) return fail(pm.error());
  // Comes after protect_private, so the retired tree already reflects the handshake key used for
  // this commit.
  retire_epoch(state_, next);
  pending_ = std::move(next);
  return message_bytes(MlsMessage{kProtocolVersion, std::move(*pm)});
}

// Meant for when the group has taken the commit. If another member's commit was processed first,
// pending_ is already empty and this fails without touching state_.
Result<void> Group::merge_pending_commit() {
  if (!pending_) return fail("no pending commit");
  state_ = std::move(*pending_);
  pending_.reset();
  return {};
}

Result<Bytes> Group::protect(ByteView application_data, const SignatureKey& key) {
  if (auto a = require_active(); !a) return fail(a.error());
  AuthenticatedContent ac;
  ac.wire_format = WireFormat::private_message;
  ac.content = FramedContent{group_id(), epoch(), Sender{SenderType::member, own_leaf().value}, {},
                             Bytes(application_data.begin(), application_data.end())};
  // Signing comes before the ratchet is touched, so a signing failure costs no generation.
  if (auto s = sign_content(ac, key.private_key, state_.context); !s) return fail(s.error());
  auto pm = protect_private(ac, state_.secret_tree, state_.secrets.sender_data_secret);
  if (!pm) return fail(pm.error());
  return message_bytes(MlsMessage{kProtocolVersion, std::move(*pm)});
}

// Reservations hold for the current epoch only: enter_epoch starts a fresh secret tree and
// retire_epoch drops those left in the old one.
Result<void> Group::reserve_generations(std::uint32_t count) {
  if (auto a = require_active(); !a) return fail(a.error());
  return state_.secret_tree.reserve(own_leaf(), count);
}

Result<Processed> Group::process_past_epoch(const PrivateMessage& pm) {
  auto past = std::find_if(state_.past_epochs.begin(), state_.past_epochs.end(),
                           [&](const PastEpoch& p) { return p.context.epoch == pm.epoch; });
  if (past == state_.past_epochs.end()) return fail("message from an epoch no longer kept");
  // Only late application data is of use here; proposals and commits act on an epoch that has
  // already been left.
  if (ContentType(pm.content_type) != ContentType::application) return fail("handshake message from a past epoch");
  // Works on a copy that is stored back after the signature check, so a message that fails leaves
  // the ratchet ready for the real one.
  SecretTree tree = past->secret_tree;
  auto ac = unprotect_private(pm, tree, past->sender_data_secret);
  if (!ac) return fail(ac.error());
  auto signer = std::find_if(past->signers.begin(), past->signers.end(),
                             [&](const PastEpoch::Signer& s) { return s.leaf == ac->content.sender.leaf_index; });
  if (signer == past->signers.end()) return fail("unknown sender");
  if (!verify_content(*ac, signer->signature_key, past->context)) return fail("invalid message signature");
  past->secret_tree = std::move(tree);
  return Processed{Processed::Kind::application, std::get<Bytes>(ac->content.content), signer->credential};
}

Result<Processed> Group::process(ByteView bytes) {
  if (auto a = require_active(); !a) return fail(a.error());
  auto message = decode<MlsMessage>(bytes);
  if (!message) return fail(message.error());

  AuthenticatedContent ac;
  // The copy is written back to state_ only when a message is accepted, so a rejected one doesn't
  // use up a key. A PublicMessage leaves it unchanged.
  SecretTree tree = state_.secret_tree;
  if (const PrivateMessage* pm = std::get_if<PrivateMessage>(&message->message)) {
    if (pm->group_id != group_id()) return fail("message for another group");
    // At epoch 7, a private message from epoch 5 goes to the kept epochs and one from epoch 8 is
    // refused. Public messages below must match the current epoch exactly.
    if (pm->epoch < epoch()) return process_past_epoch(*pm);
    if (pm->epoch > epoch()) return fail("message from a future epoch");
    auto opened = unprotect_private(*pm, tree, state_.secrets.sender_data_secret);
    if (!opened) return fail(opened.error());
    ac = std::move(*opened);
  } else if (const PublicMessage* pub = std::get_if<PublicMessage>(&message->message)) {
    if (pub->content.group_id != group_id()) return fail("message for another group");
    if (pub->content.epoch != epoch()) return fail("message from another epoch");
    SenderType st = pub->content.sender.sender_type;
    if (st != SenderType::member && st != SenderType::new_member_commit) return fail("unsupported sender");
    auto checked = from_public_message(*pub, state_.secrets.membership_key, state_.context);
    if (!checked) return fail(checked.error());
    ac = std::move(*checked);
  } else {
    return fail("not an MLS protocol message");
  }

  const Sender& sender = ac.content.sender;
  const LeafNode* sender_leaf = nullptr;
  if (sender.sender_type == SenderType::member) {
    sender_leaf = state_.tree.leaf(LeafIndex{sender.leaf_index});
    if (!sender_leaf) return fail("unknown sender");
    // Our own commits take effect through merge_pending_commit, not by being read back.
    if (sender.leaf_index == own_leaf().value) return fail("message from this member itself");
    if (!verify_content(ac, sender_leaf->signature_key, state_.context)) return fail("invalid message signature");
  } else if (ac.content.content_type() != ContentType::commit) {
    return fail("a new member may only send a commit");
  }

  Processed out;
  // Copied now because sender_leaf points into state_.tree, which the commit case moves away.
  if (sender_leaf) out.sender = sender_leaf->credential;
  switch (ac.content.content_type()) {
    case ContentType::application:
      out.kind = Processed::Kind::application;
      out.application_data = std::get<Bytes>(ac.content.content);
      state_.secret_tree = std::move(tree);
      return out;
    case ContentType::proposal: {
      const Proposal& p = std::get<Proposal>(ac.content.content);
      const Remove* remove = std::get_if<Remove>(&p.value);
      if (!remove) return fail("unsupported proposal");
      if (!state_.tree.leaf(LeafIndex{remove->removed})) return fail("removal of a blank leaf");
      // Checked before the insert, so the list can reach the limit but not pass it.
      if (state_.pending_proposals.size() >= kPendingProposalLimit) return fail("too many pending proposals");
      // Only recorded here; the removal takes place when a commit names this reference.
      state_.pending_proposals.push_back({proposal_reference(ac), p, sender.leaf_index});
      state_.secret_tree = std::move(tree);
      out.kind = Processed::Kind::proposal;
      return out;
    }
    case ContentType::commit: {
      // Works on a copy and returns it, so an error here leaves state_, the ratchet and the
      // pending commit as they were.
      auto next = process_commit(ac);
      if (!next) return fail(next.error());
      if (sender.sender_type == SenderType::new_member_commit) {
        // The path can be used without a test, because process_commit refuses a commit that lacks
        // one.
        const Commit& c = std::get<Commit>(ac.content.content);
        out.sender = c.path->leaf_node.credential;
      }
      GroupState current = std::move(state_);
      // The old epoch gets its advanced ratchet before it is retired, so the key that opened this
      // commit counts as used there too.
      current.secret_tree = std::move(tree);
      state_ = std::move(*next);
      // A member that was removed gets no past epochs either: its new state starts empty, and the
      // old epoch's secrets aren't carried over.
      if (state_.active) retire_epoch(current, state_);
      // A pending commit was built on the epoch just left, so the others would refuse it.
      pending_.reset();
      out.kind = Processed::Kind::commit;
      return out;
    }
  }
  return fail("unknown content type");
}

// Turns a commit into the next state without changing this one. It collects the proposals, applies
// the removals to a copy, applies the path and enters the epoch. If our own leaf is removed, it
// stops there and returns an inactive state without secrets.
Result<GroupState> Group::process_commit(const AuthenticatedContent& ac) const {
  const Commit& commit = std::get<Commit>(ac.content.content);
  bool external = ac.content.sender.sender_type == SenderType::new_member_commit;

  std::vector<Remove> removes;
  const ExternalInit* external_init = nullptr;
  for (const ProposalOrRef& item : commit.proposals) {
    const Proposal* p = std::get_if<Proposal>(&item.value);
    if (!p) {
      if (external) return fail("external commit with a proposal reference");
      const Bytes& ref = std::get<Bytes>(item.value);
      auto stored = std::find_if(state_.pending_proposals.begin(), state_.pending_proposals.end(),
                                 [&](const PendingProposal& pp) { return pp.reference == ref; });
      if (stored == state_.pending_proposals.end()) return fail("unknown proposal reference");
      // Points into the stored list, which this const method leaves alone, so it stays valid for
      // the rest of the round.
      p = &stored->proposal;
    }
    if (const Remove* r = std::get_if<Remove>(&p->value)) {
      removes.push_back(*r);
    } else if (const ExternalInit* e = std::get_if<ExternalInit>(&p->value)) {
      // Together with the check after the loop, this means exactly one ExternalInit in an external
      // commit and none in a member's.
      if (!external || external_init) return fail("invalid ExternalInit proposal");
      external_init = e;
    } else {
      return fail("unsupported proposal");
    }
  }
  if (external && !external_init) return fail("external commit without ExternalInit");
  if (external && removes.size() > 1) return fail("external commit with more than one removal");
  // Removals, external joins and commits without proposals all need fresh path secrets, and no
  // other kind of commit gets this far.
  if (!commit.path) return fail("commit without an update path");

  GroupState next = state_;
  next.context.epoch = epoch() + 1;
  for (std::size_t i = 0; i < removes.size(); ++i) {
    LeafIndex l{removes[i].removed};
    // Each removal is checked against the tree the earlier ones left, so two proposals for the
    // same leaf make the commit fail.
    if (!next.tree.leaf(l)) return fail("removal of a blank leaf");
    if (!external && l.value == ac.content.sender.leaf_index) return fail("a member can't remove itself");
    if (external) {
      auto joiner = identity_of(commit.path->leaf_node.credential);
      auto removed = identity_of(next.tree.leaf(l)->credential);
      // An outsider may only replace a leaf of its own identity, as a client does when it rejoins.
      // The test for a missing joiner identity comes first, since two missing ones would match.
      if (!joiner || joiner != removed) return fail("external commit removes another identity's leaf");
    }
    next.tree.remove_leaf(l);
  }
  if (!next.tree.leaf(own_leaf())) {
    // We were removed: nothing of the next epoch is ours to know.
    GroupState gone;
    gone.context = state_.context;
    gone.context.epoch = epoch() + 1;
    gone.tree = next.tree;
    gone.active = 0;
    return gone;
  }

  LeafIndex sender{ac.content.sender.leaf_index};
  if (external) {
    // The joiner has no leaf in our tree, so the key comes from the leaf it brings along. The
    // context is the old epoch's, the one it signed with.
    if (!verify_content(ac, commit.path->leaf_node.signature_key, state_.context))
      return fail("invalid message signature");
    sender = next.tree.add_leaf(commit.path->leaf_node);
  }
  // Runs after the removals and the joiner's addition, so the leaf is judged against the tree it
  // will live in.
  if (auto v = validate_leaf_node(commit.path->leaf_node, next.tree, group_id(), sender, state_.context.extensions); !v)
    return fail(v.error());
  auto commit_secret = apply_update_path(next.tree, next.keys, sender, *commit.path, next.context);
  if (!commit_secret) return fail(commit_secret.error());

  // A member's commit continues from the current init secret. A joiner can't know that one, so for
  // an external commit it is replaced by the secret exported from the HPKE context.
  Bytes init_secret = state_.secrets.init_secret;
  if (external) {
    // Derives the private half of the external key from the same external_secret that group_info
    // uses for the public half.
    auto external_keys = derive_key_pair(state_.secrets.external_secret);
    if (!external_keys) return fail(external_keys.error());
    auto hpke = crypto::hpke::setup_recipient(external_init->kem_output, external_keys->private_key.view(),
                                              external_keys->public_key, {});
    if (!hpke) return fail("invalid ExternalInit");
    auto secret = external_init_secret(*hpke);
    if (!secret) return fail(secret.error());
    init_secret = std::move(*secret);
  }
  auto entered = enter_epoch(next, state_, ac, init_secret, *commit_secret, true, nullptr);
  // Both wipes come before the error check, so the secrets are cleared even when the confirmation
  // tag is wrong.
  secure_wipe(init_secret);
  secure_wipe(*commit_secret);
  if (!entered) return fail(entered.error());
  return next;
}

// The exporter secret changes with each epoch, so members get the same result only while they are
// in the same epoch.
Result<Bytes> Group::export_secret(std::string_view label, ByteView context, std::size_t length) const {
  if (auto a = require_active(); !a) return fail(a.error());
  return mls_exporter(state_.secrets.exporter_secret, label, context, length);
}

// Blank leaves are left out, so a position in the result isn't a leaf index; use the index stored
// in each entry. This also works after our removal and then lists those who remain.
std::vector<Member> Group::members() const {
  std::vector<Member> out;
  for (std::uint32_t i = 0; i < state_.tree.leaf_count().value; ++i)
    if (const LeafNode* l = state_.tree.leaf(LeafIndex{i}))
      out.push_back({LeafIndex{i}, l->credential, l->encryption_key, l->signature_key});
  return out;
}

// The bytes contain key material and the pending commit. Ratchets move with each message sent or
// read, so going back to an older copy would use the same generations again.
Bytes Group::serialize() const {
  Writer w;
  w.u8(kStateVersion);
  write_value(w, state_);
  write_value(w, pending_);
  return w.take();
}

Result<Group> Group::deserialize(ByteView bytes) {
  Reader r(bytes);
  std::uint8_t version = r.u8();
  // Checked before the rest is parsed, as another version may have another layout. Empty input
  // skips this message and is reported as a read error below.
  if (r.ok() && version != kStateVersion) return fail("unsupported MLS group state version " + std::to_string(version));
  Group g;
  read_value(r, g.state_);
  read_value(r, g.pending_);
  if (!r.ok()) return fail(r.error());
  // Leftover bytes mean the input isn't what serialize wrote, even if the fields before them
  // parsed.
  if (!r.empty()) return fail("trailing bytes");
  return g;
}

}  // namespace vor::mls
