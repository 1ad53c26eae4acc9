/*
 * Runs real groups against each other in memory and checks that members agree, that a message
 * opens once, and that refused input leaves a member's state alone. The fixture builds a group of
 * three, and its tests hand commits and messages from one member to another, so the order of the
 * process() calls decides which epoch a message meets. Helpers read a member's state back from its
 * encoding and use its genuine keys to build malformed messages, so that a case gets as far as the
 * check it aims at. The tables compare exact error texts, which shows which check refused.
 */
#include "mls/group.h"

#include <gtest/gtest.h>

#include <functional>

#include "mls/suite.h"

namespace vor::mls {
namespace {

// Seconds, as create() takes them. join_external() takes no time, because a leaf made in a commit
// encodes a parent hash where a key package's leaf has its lifetime.
constexpr std::uint64_t kNow = 1'800'000'000;

// One client: a signature key and the identity it claims. The two are independent, so a test can
// pair one device's key with another's credential.
struct Device {
  SignatureKey key = SignatureKey::generate();
  Credential credential;
  explicit Device(std::string identity) { credential.identity = to_bytes(identity); }
};

// Three members: A creates, B and C join by external commit; everyone follows.
struct ThreeMembers : ::testing::Test {
  Device a{"u1:a"}, b{"u2:b"}, c{"u3:c"};
  // Optional because SetUp() fills them, in this order. A test may also replace one, as a
  // rejoining member does.
  std::optional<Group> ga, gb, gc;

  void SetUp() override {
    auto created = Group::create(to_bytes("conv-1"), a.key, a.credential, kNow);
    ASSERT_TRUE(created) << created.error().to_string();
    ga = std::move(*created);
    auto joined_b = Group::join_external(*ga->group_info(a.key), b.key, b.credential, false);
    ASSERT_TRUE(joined_b) << joined_b.error().to_string();
    gb = std::move(joined_b->group);
    // A has to follow B's commit to epoch 1 before it can take C's, which is built on the
    // GroupInfo B gives out at epoch 1.
    ASSERT_TRUE(ga->process(joined_b->commit));
    auto joined_c = Group::join_external(*gb->group_info(b.key), c.key, c.credential, false);
    ASSERT_TRUE(joined_c) << joined_c.error().to_string();
    gc = std::move(joined_c->group);
    ASSERT_TRUE(ga->process(joined_c->commit));
    ASSERT_TRUE(gb->process(joined_c->commit));
  }

  // The authenticator is derived from the epoch secret, so equal values mean the members ran the
  // same key schedule. The export checks the exporter branch as well.
  void expect_agree() {
    EXPECT_EQ(ga->epoch(), gb->epoch());
    EXPECT_EQ(ga->epoch(), gc->epoch());
    EXPECT_EQ(ga->epoch_authenticator(), gb->epoch_authenticator());
    EXPECT_EQ(ga->epoch_authenticator(), gc->epoch_authenticator());
    EXPECT_EQ(*ga->export_secret("x", to_bytes("conv-1"), 32), *gc->export_secret("x", to_bytes("conv-1"), 32));
  }
};

TEST_F(ThreeMembers, AgreeAndExchangeMessages) {
  // Creation is epoch 0, and the external commits of B and C add one each.
  EXPECT_EQ(ga->epoch(), 2u);
  expect_agree();
  auto m = gc->protect(to_bytes("hello"), c.key);
  ASSERT_TRUE(m);
  // Pointers, not copies: process() uses up a generation in the group itself, and the replay below
  // depends on that.
  for (Group* g : {&*ga, &*gb}) {
    auto p = g->process(*m);
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->kind, Processed::Kind::application);
    EXPECT_EQ(p->application_data, to_bytes("hello"));
    EXPECT_EQ(p->sender.identity, to_bytes("u3:c"));
  }
  // Replayed: the generation is used up.
  auto replay = ga->process(*m);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().to_string(), "generation already used or too old");
}

TEST_F(ThreeMembers, RemovalCommitAndRemovedMember) {
  auto commit = gb->commit_removal({ga->own_leaf()}, b.key);
  ASSERT_TRUE(commit) << commit.error().to_string();
  // The committer reaches the new epoch by merging its pending state, while the others get there
  // by processing the message.
  ASSERT_TRUE(gb->merge_pending_commit());
  auto at_c = gc->process(*commit);
  ASSERT_TRUE(at_c) << at_c.error().to_string();
  EXPECT_EQ(at_c->kind, Processed::Kind::commit);
  auto at_a = ga->process(*commit);
  ASSERT_TRUE(at_a) << at_a.error().to_string();
  // Being removed isn't an error: process() succeeds, the group turns inactive, and from then on
  // protect() refuses.
  EXPECT_FALSE(ga->active());
  EXPECT_EQ(gb->epoch(), 3u);
  EXPECT_EQ(gb->epoch_authenticator(), gc->epoch_authenticator());
  EXPECT_EQ(gb->members().size(), 2u);
  EXPECT_FALSE(ga->protect(to_bytes("x"), a.key));
}

TEST_F(ThreeMembers, LateApplicationMessageFromPastEpoch) {
  // Sealed before C processes the commit, so the message carries epoch 2. B is at epoch 3 when it
  // arrives and opens it with the keys kept for the past epoch.
  auto late = gc->protect(to_bytes("late"), c.key);
  auto commit = gb->commit_removal({ga->own_leaf()}, b.key);
  ASSERT_TRUE(late && commit && gb->merge_pending_commit());
  ASSERT_TRUE(gc->process(*commit));
  auto p = gb->process(*late);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->application_data, to_bytes("late"));
}

TEST_F(ThreeMembers, ResyncReplacesOwnOldLeaf) {
  // C lost its state and joins again with the same identity and key.
  auto again = Group::join_external(*ga->group_info(a.key), c.key, c.credential, true);
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_TRUE(ga->process(again->commit));
  ASSERT_TRUE(gb->process(again->commit));
  gc = std::move(again->group);
  // Still three, not four: the commit that adds C's new leaf also removes the old one.
  EXPECT_EQ(ga->members().size(), 3u);
  expect_agree();
}

// The state a group keeps, read back from its own encoding (after the
// version byte), to craft what a conforming member would never send.
GroupState state_of(const Group& g) {
  Bytes bytes = g.serialize();
  // The Reader works on a view of `bytes`, which therefore has to stay alive until the state has
  // been read.
  Reader r(ByteView(bytes).subspan(1));
  GroupState s;
  read_value(r, s);
  EXPECT_TRUE(r.ok()) << r.error();
  return s;
}

// A PrivateMessage from `sender` at a chosen generation of its application
// ratchet, with the encoded content edited before it is sealed.
Bytes private_message(GroupState sender, const Device& d, std::uint32_t generation, ByteView data,
                      const std::function<void(Bytes&)>& edit_plaintext = {}) {
  AuthenticatedContent ac;
  ac.content = FramedContent{sender.context.group_id, sender.context.epoch,
                             Sender{SenderType::member, sender.keys.own().value}, {}, Bytes(data.begin(), data.end())};
  EXPECT_TRUE(sign_content(ac, d.key.private_key, sender.context));
  // Four bytes of padding. With application data there is no confirmation tag, so the plaintext
  // ends in the signature and then these four zeros; edits that count from the end rely on this
  // layout.
  PrivateMessageContent body{ac.content.content, ac.auth, 4};
  Writer w;
  body.write(w);
  Bytes plaintext = w.take();
  // The edit comes after signing and before sealing, so the message still decrypts and the fault
  // shows up in the checks on the plaintext.
  if (edit_plaintext) edit_plaintext(plaintext);
  for (;;) {  // the sender's ratchet up to the generation before
    // `sender` is a copy, so the steps taken here don't move the caller's state, and several
    // messages can start from the same one. For generation 1002 the loop stops once it has taken
    // 1001.
    Result<KeyAndNonce> k = sender.secret_tree.next(LeafIndex{sender.keys.own().value}, RatchetKind::application);
    if (!k) ADD_FAILURE() << k.error().to_string();
    // A failed step also ends the loop, as the ratchet would never reach the wanted generation.
    if (!k || k->generation + 1 >= generation) break;
  }
  auto pm = seal_private(ac.content, plaintext, sender.secret_tree, sender.secrets.sender_data_secret);
  EXPECT_TRUE(pm) << pm.error().to_string();
  return encode(MlsMessage{kProtocolVersion, *pm});
}

Bytes edited_public(const Bytes& message, const std::function<void(PublicMessage&)>& edit) {
  MlsMessage m = *decode<MlsMessage>(message);
  // Nothing is signed again after the edit, unlike in edited_group_info(). std::get throws if the
  // message isn't a PublicMessage.
  edit(std::get<PublicMessage>(m.message));
  return encode(m);
}

TEST_F(ThreeMembers, RefusedInputChangesNothing) {
  // A has opened generation 0 of C's application ratchet.
  auto first = gc->protect(to_bytes("first"), c.key);
  ASSERT_TRUE(first && ga->process(*first));
  auto good = gc->protect(to_bytes("data"), c.key);
  ASSERT_TRUE(good);
  const GroupState sc = state_of(*gc);
  Bytes truncated(good->begin(), good->end() - 1);
  Bytes trailing = *good;
  trailing.push_back(0);
  Bytes flipped = *good;
  // Changes a byte without changing a length, so the message still decodes and fails when it is
  // opened.
  flipped[flipped.size() - 3] ^= 1;
  MlsMessage future = *decode<MlsMessage>(*good);
  // The epoch goes from 2 to 3 with the ciphertext left as it was. The expected error names the
  // epoch, so that check has to come before decryption.
  std::get<PrivateMessage>(future.message).epoch += 1;

  // Content the sender signed, then a signature byte flipped; and padding
  // that isn't zeros.
  Bytes bad_signature = private_message(sc, c, 2, to_bytes("x"), [](Bytes& p) { p[p.size() - 10] ^= 1; });
  Bytes bad_padding = private_message(sc, c, 2, to_bytes("x"), [](Bytes& p) { p.back() = 1; });
  // A is at generation 1 of C's ratchet: 1000 ahead is followed, 1001 isn't.
  Bytes too_far = private_message(sc, c, 1 + kMaximumForwardDistance + 1, to_bytes("far"));
  Bytes farthest = private_message(sc, c, 1 + kMaximumForwardDistance, to_bytes("far"));

  // Application data as a signed, tagged PublicMessage.
  AuthenticatedContent app{WireFormat::public_message,
                           FramedContent{sc.context.group_id, sc.context.epoch, Sender{SenderType::member, 2}, {},
                                         to_bytes("in clear")},
                           {}};
  // Signature and membership tag are both genuine, which leaves the content type as the reason to
  // refuse.
  ASSERT_TRUE(sign_content(app, c.key.private_key, sc.context));
  Bytes public_app = encode(MlsMessage{
      kProtocolVersion, PublicMessage{app.content, app.auth, membership_tag(sc.secrets.membership_key, app, sc.context)}});

  // External commits: a device reusing C's signature key under another
  // identity (its commit removes C's leaf), and an honest joiner's commit
  // edited after signing.
  Device d{"u4:d"};
  Device impostor{"u4:d"};
  Bytes info = *ga->group_info(a.key);
  // Without resync the earlier leaf is looked up by signature key, so this finds C's leaf although
  // the identity is u4:d. The join itself succeeds; it is the receiving member that has to refuse
  // the commit.
  auto steal = Group::join_external(info, c.key, impostor.credential, false);
  auto join = Group::join_external(info, d.key, d.credential, false);
  ASSERT_TRUE(steal && join);
  // An external commit's sender isn't a member, so the message has no membership tag and the
  // signature has to catch the change.
  Bytes join_bad_signature = edited_public(join->commit, [](PublicMessage& p) { p.auth.signature[5] ^= 1; });
  Bytes join_wrong_epoch = edited_public(join->commit, [](PublicMessage& p) { p.content.epoch -= 1; });

  struct Case {
    const char* name;
    Bytes message;
    std::string error;
  } cases[] = {
      {"truncated", truncated, "truncated encoding"},
      {"trailing bytes", trailing, "trailing bytes"},
      {"flipped ciphertext", flipped, "message can't be decrypted"},
      {"flipped signature", bad_signature, "invalid message signature"},
      {"non-zero padding", bad_padding, "non-zero padding"},
      {"future epoch", encode(future), "message from a future epoch"},
      {"replayed generation", *first, "generation already used or too old"},
      {"beyond the forward limit", too_far, "generation too far ahead"},
      {"application data in a PublicMessage", public_app, "application data in a PublicMessage"},
      {"external commit removing another identity", steal->commit, "external commit removes another identity's leaf"},
      {"external commit with a flipped signature", join_bad_signature, "invalid message signature"},
      {"external commit for another epoch", join_wrong_epoch, "message from another epoch"},
  };
  // Taken after the setup above has used A, so a later difference can come only from a refused
  // message.
  Bytes before = ga->serialize();
  for (const auto& c : cases) {
    auto r = ga->process(c.message);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    // Comparing the whole encoding also catches a ratchet that moved or a proposal that was stored
    // before the refusal.
    EXPECT_EQ(ga->serialize(), before) << c.name;
  }
  // The untouched messages still open afterwards, the farthest one included.
  for (const Bytes* m : {&*good, &farthest, &join->commit}) {
    auto r = ga->process(*m);
    EXPECT_TRUE(r) << r.error().to_string();
  }
}

// A GroupInfo from A, edited and signed again, as a joiner receives it.
Bytes edited_group_info(const Bytes& message, const Device& signer, const std::function<void(GroupInfo&)>& edit) {
  MlsMessage m = *decode<MlsMessage>(message);
  GroupInfo& info = std::get<GroupInfo>(m.message);
  edit(info);
  // The signature is made over the edited content. Without this, an edit would be refused for its
  // signature before the check under test is reached.
  Writer tbs;
  info.write_tbs(tbs);
  info.signature = *sign_with_label(signer.key.private_key, "GroupInfoTBS", tbs.bytes());
  return encode(m);
}

// Returns a reference into `info`, so that edits are made in place; it holds until the list of
// extensions changes.
Bytes& extension_data(GroupInfo& info, std::uint16_t type) {
  for (Extension& e : info.extensions)
    if (e.extension_type == type) return e.extension_data;
  ADD_FAILURE() << "no extension " << type;
  // After recording the failure, an appended empty extension gives the caller something valid to
  // refer to.
  return info.extensions.emplace_back().extension_data;
}

TEST_F(ThreeMembers, JoinChecksTheGroupInfo) {
  using Edit = std::function<void(GroupInfo&)>;
  auto context_extension = [](std::uint16_t type, Bytes data) -> Edit {
    // Captures copies, because the edit runs long after `type` and `data` have gone out of scope.
    return [=](GroupInfo& i) { i.group_context.extensions.push_back({type, data}); };
  };
  RequiredCapabilities unknown_extension{{0x0f00}, {}, {}};
  // The extension and proposal types here are built into the protocol, so a client supports them
  // without announcing them.
  RequiredCapabilities defaults_and_basic{{extension_type::ratchet_tree}, {proposal_type::remove}, {credential_type::basic}};
  struct Case {
    const char* name;
    Edit edit;
    std::string error;  // empty: the join succeeds
    // The key schedule mixes in the GroupContext. A joiner that accepts an edited one derives
    // other secrets than A, so in those cases nothing beyond the join is checked.
    bool members_follow = false;  // the GroupContext is still the members' own
  } cases[] = {
      {"bare external_pub as written", [](GroupInfo&) {}, "", true},
      {"length-prefixed external_pub",
       [](GroupInfo& i) {
         Bytes& pub = extension_data(i, extension_type::external_pub);
         // Adds the length prefix to the bare key; the joiner is expected to take both forms.
         pub = encode(ExternalPub{pub});
       },
       "", true},
      {"short external_pub", [](GroupInfo& i) { extension_data(i, extension_type::external_pub).pop_back(); },
       "invalid external_pub"},
      {"GREASE group context extension", context_extension(0x3a3a, to_bytes("x")), ""},
      {"unknown group context extension", context_extension(0x0f00, {}), "unsupported group context extension"},
      {"unmet required_capabilities",
       context_extension(extension_type::required_capabilities, encode(unknown_extension)),
       "required capabilities not supported"},
      {"met required_capabilities",
       context_extension(extension_type::required_capabilities, encode(defaults_and_basic)), ""},
      {"undecodable required_capabilities", context_extension(extension_type::required_capabilities, Bytes{0x05}),
       "invalid required_capabilities"},
      {"parent-hash mismatch",
       [](GroupInfo& i) {
         Bytes& data = extension_data(i, extension_type::ratchet_tree);
         RatchetTreeNodes nodes = RatchetTree::decode(data)->to_nodes();
         // Node 3 is the root over leaves 0 to 3, filled by C's commit. C's leaf holds a hash that
         // covers the root's parent_hash field, so changing the field breaks that link.
         std::get<ParentNode>(nodes.at(3)->value).parent_hash = Bytes(kHashSize, 7);
         RatchetTree tree = *RatchetTree::from_nodes(nodes);
         data = tree.encode();
         // With the tree hash brought into line, the GroupInfo matches its tree again and the
         // parent hashes are what is left to object to.
         i.group_context.tree_hash = tree.root_hash();
       },
       "parent hash mismatch"},
  };
  Bytes info = *ga->group_info(a.key);
  for (const auto& c : cases) {
    Device d{"u4:d"};
    auto joined = Group::join_external(edited_group_info(info, a, c.edit), d.key, d.credential, false);
    if (!c.error.empty()) {
      ASSERT_FALSE(joined) << c.name;
      EXPECT_EQ(joined.error().to_string(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(joined) << c.name << ": " << joined.error().to_string();
    if (!c.members_follow) continue;
    // A copy for each case: processing the commit moves it to epoch 3, and the next case needs A
    // at epoch 2, where `info` was made.
    Group at_a = *ga;
    auto r = at_a.process(joined->commit);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(at_a.epoch_authenticator(), joined->group.epoch_authenticator()) << c.name;
  }
}

TEST(Group, StateRoundTripAndVersion) {
  Device a{"u1:a"};
  auto g = Group::create(to_bytes("g"), a.key, a.credential, kNow);
  ASSERT_TRUE(g);
  Bytes state = g->serialize();
  auto back = Group::deserialize(state);
  ASSERT_TRUE(back);
  // Encoding the result again and comparing bytes covers the whole stored state without needing an
  // equality operator.
  EXPECT_EQ(back->serialize(), state);
  // The version is the first byte. The rest stays valid, so the version alone causes the refusal.
  state[0] = 9;
  auto refused = Group::deserialize(state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "unsupported MLS group state version 9");
}

}  // namespace
}  // namespace vor::mls
