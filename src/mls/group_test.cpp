#include "mls/group.h"

#include <gtest/gtest.h>

#include "mls/suite.h"

namespace vor::mls {
namespace {

constexpr std::uint64_t kNow = 1'800'000'000;

struct Device {
  SignatureKey key;
  Credential credential;
  explicit Device(std::string identity) {
    crypto::KeyPair pair = generate_signature_key();
    key.private_key = std::move(pair.private_key);
    key.public_key = std::move(pair.public_key);
    credential.identity = to_bytes(identity);
  }
};

// Three members: A creates, B and C join by external commit; everyone follows.
struct ThreeMembers : ::testing::Test {
  Device a{"u1:a"}, b{"u2:b"}, c{"u3:c"};
  std::optional<Group> ga, gb, gc;

  void SetUp() override {
    auto created = Group::create(to_bytes("conv-1"), a.key, a.credential, kNow);
    ASSERT_TRUE(created) << created.error().to_string();
    ga = std::move(*created);
    auto joined_b = Group::join_external(*ga->group_info(a.key), b.key, b.credential, false);
    ASSERT_TRUE(joined_b) << joined_b.error().to_string();
    gb = std::move(joined_b->group);
    ASSERT_TRUE(ga->process(joined_b->commit));
    auto joined_c = Group::join_external(*gb->group_info(b.key), c.key, c.credential, false);
    ASSERT_TRUE(joined_c) << joined_c.error().to_string();
    gc = std::move(joined_c->group);
    ASSERT_TRUE(ga->process(joined_c->commit));
    ASSERT_TRUE(gb->process(joined_c->commit));
  }

  void expect_agree() {
    EXPECT_EQ(ga->epoch(), gb->epoch());
    EXPECT_EQ(ga->epoch(), gc->epoch());
    EXPECT_EQ(ga->epoch_authenticator(), gb->epoch_authenticator());
    EXPECT_EQ(ga->epoch_authenticator(), gc->epoch_authenticator());
    EXPECT_EQ(*ga->export_secret("x", to_bytes("conv-1"), 32), *gc->export_secret("x", to_bytes("conv-1"), 32));
  }
};

TEST_F(ThreeMembers, AgreeAndExchangeMessages) {
  EXPECT_EQ(ga->epoch(), 2u);
  expect_agree();
  auto m = gc->protect(to_bytes("hello"), c.key);
  ASSERT_TRUE(m);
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
  ASSERT_TRUE(gb->merge_pending_commit());
  auto at_c = gc->process(*commit);
  ASSERT_TRUE(at_c) << at_c.error().to_string();
  EXPECT_EQ(at_c->kind, Processed::Kind::commit);
  auto at_a = ga->process(*commit);
  ASSERT_TRUE(at_a) << at_a.error().to_string();
  EXPECT_FALSE(ga->active());
  EXPECT_EQ(gb->epoch(), 3u);
  EXPECT_EQ(gb->epoch_authenticator(), gc->epoch_authenticator());
  EXPECT_EQ(gb->members().size(), 2u);
  EXPECT_FALSE(ga->protect(to_bytes("x"), a.key));
}

TEST_F(ThreeMembers, LateApplicationMessageFromPastEpoch) {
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
  EXPECT_EQ(ga->members().size(), 3u);
  expect_agree();
}

TEST_F(ThreeMembers, RefusedInputChangesNothing) {
  auto good = gc->protect(to_bytes("data"), c.key);
  ASSERT_TRUE(good);
  Bytes truncated(good->begin(), good->end() - 1);
  Bytes trailing = *good;
  trailing.push_back(0);
  Bytes flipped = *good;
  flipped[flipped.size() - 3] ^= 1;

  // An external commit by another identity that removes C's leaf.
  Device d{"u4:d"};
  Group info_source = *ga;
  auto intruder = Group::join_external(*info_source.group_info(a.key), d.key, d.credential, false);
  ASSERT_TRUE(intruder);

  struct Case {
    const char* name;
    Bytes message;
    std::string error;
  } cases[] = {
      {"truncated", truncated, "truncated encoding"},
      {"trailing bytes", trailing, "trailing bytes"},
      {"flipped ciphertext", flipped, "message can't be decrypted"},
  };
  Bytes before = ga->serialize();
  for (const auto& c : cases) {
    auto r = ga->process(c.message);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    EXPECT_EQ(ga->serialize(), before) << c.name;
  }
  // The untouched message still opens afterwards.
  EXPECT_TRUE(ga->process(*good));
}

TEST(Group, StateRoundTripAndVersion) {
  Device a{"u1:a"};
  auto g = Group::create(to_bytes("g"), a.key, a.credential, kNow);
  ASSERT_TRUE(g);
  Bytes state = g->serialize();
  auto back = Group::deserialize(state);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->serialize(), state);
  state[0] = 9;
  auto refused = Group::deserialize(state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "unsupported MLS group state version 9");
}

}  // namespace
}  // namespace vor::mls
