/*
 * Tests the saved MLS state against real protected files. Each test loads one or more MlsState
 * objects as separate devices and carries commits and ciphertexts between them by hand, in the
 * place of a server. A commit therefore has to reach the existing members before they can read
 * anything sent in the epoch it opens. Whether a call wrote the state is judged by comparing the
 * raw file bytes before and after it. The closing lookup test needs no files and works on
 * hand-built members.
 */
#include "core/mls_state/mls_state.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>

#include "base/file_io.h"
#include "platform/data_protection/data_protection.h"

namespace vor::core {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder, with the master key beside the state files, so every load
// through `files` uses the same key.
struct StateFiles : ::testing::Test {
  fs::path dir;
  std::shared_ptr<SecretFiles> files;

  void SetUp() override {
    // The process id and test name keep tests that run at the same time apart. The removal below
    // clears what a killed run with the same id may have left.
    dir = fs::temp_directory_path() / ("mls-state-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    files = protected_secret_files(platform::key_file_store(dir / "master.key"));
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path secret() const { return dir / "mls.secret"; }
  // A file that can't be opened reads as empty, so comparing two reads says something only where
  // the file is known to exist.
  Bytes file_bytes(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void write_raw(const fs::path& p, std::string_view content) {
    std::ofstream(p, std::ios::binary) << content;
  }
};

TEST_F(StateFiles, FirstStartSavesAndReloadKeepsEverything) {
  auto state = MlsState::load(secret(), "u1:d1", files);
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_TRUE(fs::exists(secret()));
  EXPECT_TRUE(std::none_of(fs::directory_iterator(dir), fs::directory_iterator(),
                           [](const auto& entry) { return is_temporary_sibling_name(entry.path().filename().string()); }));
  ASSERT_TRUE(state->create_group("conv"));
  ASSERT_TRUE(state->encrypt_application_message("conv", to_bytes("hi")));

  // The first state is still in memory, but this load sees only the disk. No explicit save() was
  // called, so whatever matches below was written by the calls themselves.
  auto again = MlsState::load(secret(), "u1:d1", files);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->signer_public(), state->signer_public());
  // A new group starts at epoch 0, and an application message doesn't advance it; only commits do.
  EXPECT_EQ(again->group_epoch("conv"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(again->list_group_members("conv"), std::vector<std::string>{"u1:d1"});
  EXPECT_TRUE(again->is_active_group_member("conv"));
  auto key = again->export_group_secret("conv", kCallMediaExporterLabel, to_bytes("conv"), 32);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->second.size(), 32u);
}

TEST_F(StateFiles, AnotherIdentityIsRefusedAndFileKept) {
  ASSERT_TRUE(MlsState::load(secret(), "u1:d1", files));
  Bytes before = file_bytes(secret());
  auto other = MlsState::load(secret(), "u2:d1", files);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), kMlsStateOfAnotherIdentity);
  EXPECT_EQ(file_bytes(secret()), before);
}

// A state file that exists but can't be used must never be replaced by a
// fresh one here: that would drop every group and the signature key. Damage
// has its own code (the messenger moves the file aside); a missing master key
// is only "unreadable", since the key may come back.
TEST_F(StateFiles, UnreadableStateIsAnErrorAndNothingIsWritten) {
  // Each case puts one unusable thing at the state path. The makers return void because
  // ASSERT_TRUE returns from the function it stands in; a failed write therefore leaves the
  // lambda, not the whole test.
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"not protected", [&] { write_raw(secret(), "plain text, not a protected blob"); }},
      {"protected but not JSON", [&] { ASSERT_TRUE(files->write(secret(), as_bytes("{not json"))); }},
      {"protected JSON without values",
       [&] { ASSERT_TRUE(files->write(secret(), as_bytes(R"({"identity":"u1:d1","signer_public":[]})"))); }},
      {"bad Base64 pair",
       [&] {
         // Only the first half of the pair is malformed: "%" is not in the Base64 alphabet.
         ASSERT_TRUE(files->write(secret(), as_bytes(R"({"identity":"u1:d1","signer_public":[],"values":[["%%","AA=="]]})")));
       }},
      {"a folder in its place", [&] { fs::create_directories(secret()); }},
      {"identity given twice",
       [&] {
         // The first identity is foreign and the second is the one being loaded. The loop expects
         // the damage code here too, not the code for another identity that the first value alone
         // would suggest.
         ASSERT_TRUE(files->write(
             secret(), as_bytes(R"({"identity":"u2:d1","identity":"u1:d1","signer_public":[],"values":[]})")));
       }},
      {"signature key missing",
       [&] { ASSERT_TRUE(files->write(secret(), as_bytes(R"({"identity":"u1:d1","signer_public":[1],"values":[]})"))); }},
      {"signature key too short",
       [&] {
         ASSERT_TRUE(files->write(secret(), as_bytes(R"({"identity":"u1:d1","signer_public":[1],"values":[)"
                                                     R"(["c2lnbmF0dXJlX2tleS8B","AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="]]})")));
       }},
      {"signature key of another public key",
       [&] {
         ASSERT_TRUE(files->write(secret(), as_bytes(R"({"identity":"u1:d1","signer_public":[1],"values":[)"
                                                     R"(["c2lnbmF0dXJlX2tleS8B","AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"]]})")));
       }},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty path; remove_all also clears the folder that one case leaves
    // there.
    fs::remove_all(secret());
    c.make();
    // Names of everything in the test folder. Comparing them around the load catches a temporary
    // file left behind or a state file moved away, which a byte comparison of the state file alone
    // would miss.
    auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
      return names;
    };
    auto names_before = listing();
    // The folder case has no bytes to compare, so there the name listing alone shows that nothing
    // was replaced.
    Bytes before = fs::is_regular_file(secret()) ? file_bytes(secret()) : Bytes{};
    auto state = MlsState::load(secret(), "u1:d1", files);
    ASSERT_FALSE(state) << c.name;
    EXPECT_EQ(state.error().code(), kMlsStateDamaged) << c.name << ": " << state.error().to_string();
    if (fs::is_regular_file(secret())) {
      EXPECT_EQ(file_bytes(secret()), before) << c.name;
    }
    EXPECT_EQ(listing(), names_before) << c.name;
  }

  fs::remove_all(secret());
  ASSERT_TRUE(MlsState::load(secret(), "u1:d1", files));
  const Bytes before = file_bytes(secret());
  // The state file is intact here and only the key is missing, since gone.key was never created.
  // The error has to differ from kMlsStateDamaged, or the messenger would move a good file aside,
  // and its text has to keep the key store's reason.
  auto keyless = MlsState::load(secret(), "u1:d1", protected_secret_files(platform::key_file_store(dir / "gone.key")));
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().code(), "MLS state unreadable");
  EXPECT_NE(keyless.error().to_string().find(platform::kMasterKeyUnavailable), std::string::npos);
  EXPECT_EQ(file_bytes(secret()), before);
}

TEST_F(StateFiles, PlantedLinksAtTemporaryNamesAreNotFollowed) {
  const fs::path victim = dir / "victim";
  write_raw(victim, "precious");
  // Plausible names for the temporary file of a save, all pointing at the victim. A write that
  // opened one of them and followed the link would overwrite "precious".
  for (const char* name : {"mls.tmp", "mls.secret.tmp", "mls.tmp-1-0123456789abcdef"})
    fs::create_symlink(victim, dir / name);
  auto state = MlsState::load(secret(), "u1:d1", files);
  ASSERT_TRUE(state) << state.error().to_string();
  ASSERT_TRUE(state->create_group("conv"));
  EXPECT_EQ(to_text(file_bytes(victim)), "precious");
  // Had a planted link been renamed into place, the state path itself would now be a link.
  EXPECT_FALSE(fs::is_symlink(secret()));
}

TEST_F(StateFiles, DecryptingLeavesTheSaveToTheCallerWhoseHookRecordsTheSequences) {
  auto a = MlsState::load(dir / "a.secret", "u:a", files);
  auto b = MlsState::load(dir / "b.secret", "u:b", files);
  ASSERT_TRUE(a && b);
  auto info = a->create_group("conv");
  ASSERT_TRUE(info);
  // The join is b's own commit, built from the group info alone. It moves the group to epoch 1, so
  // a has to process it before it can open b's message.
  auto joined = b->external_join("conv", *info);
  ASSERT_TRUE(joined);
  ASSERT_TRUE(a->process_mls_message("conv", joined->commit));
  // Saves before the hook is set, so the handshake is already on disk and the recorded calls start
  // from a state with no unsaved receipts.
  ASSERT_TRUE(a->save());
  auto hello = b->encrypt_application_message("conv", to_bytes("hello"));
  ASSERT_TRUE(hello);

  std::vector<bool> calls;
  a->set_before_save([&](bool receipts_unsaved) -> Result<ConsumedSequences> {
    calls.push_back(receipts_unsaved);
    return ConsumedSequences{{"conv", 7}};
  });
  const Bytes before = file_bytes(dir / "a.secret");
  auto opened = a->process_mls_message("conv", hello->commit);
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_text(opened->plaintext), "hello");
  EXPECT_EQ(file_bytes(dir / "a.secret"), before);  // the caller saves
  ASSERT_TRUE(a->save());
  ASSERT_TRUE(a->save());
  // The first save follows a decryption and passes true; nothing was received before the second,
  // so it passes false. A flag that was never cleared would give {true, true}.
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));

  auto reloaded = MlsState::load(dir / "a.secret", "u:a", files);
  ASSERT_TRUE(reloaded);
  // The hook's answer has travelled through the file: the reloaded state has no hook of its own.
  EXPECT_EQ(reloaded->consumed(), (ConsumedSequences{{"conv", 7}}));
  // A hook that can't store what was decrypted keeps the state unsaved.
  a->set_before_save([](bool) -> Result<ConsumedSequences> { return fail("disk full"); });
  const Bytes saved = file_bytes(dir / "a.secret");
  // The hook runs before the write, so its failure ends the save with the old file untouched.
  // Otherwise the file could record a message key as used while the decrypted text was stored
  // nowhere.
  EXPECT_FALSE(a->save());
  EXPECT_EQ(file_bytes(dir / "a.secret"), saved);
}

TEST_F(StateFiles, ClosedStateWritesNothing) {
  auto state = MlsState::load(secret(), "u1:d1", files);
  ASSERT_TRUE(state);
  Bytes before = file_bytes(secret());
  state->close();
  // A closed state still works in memory and the call succeeds; only the write is left out.
  ASSERT_TRUE(state->create_group("conv"));
  EXPECT_EQ(file_bytes(secret()), before);
}

TEST_F(StateFiles, RemovesMatchingDevicesAndIgnoresStaleCommits) {
  auto a = MlsState::load(dir / "a.secret", "u:a", files);
  auto b = MlsState::load(dir / "b.secret", "u:b", files);
  auto ab = MlsState::load(dir / "ab.secret", "u:ab", files);
  ASSERT_TRUE(a && b && ab);
  auto info = a->create_group("conv");
  ASSERT_TRUE(info);
  auto jb = b->external_join("conv", *info);
  ASSERT_TRUE(jb) << jb.error().to_string();
  ASSERT_TRUE(a->process_mls_message("conv", jb->commit));
  // Joins from the group info that came with b's join, since a's first one describes epoch 0 and
  // the group is now at epoch 1. This join opens epoch 2, and both a and b have to process it to
  // stay in step.
  auto jab = ab->external_join("conv", jb->group_info);
  ASSERT_TRUE(jab) << jab.error().to_string();
  ASSERT_TRUE(a->process_mls_message("conv", jab->commit));
  ASSERT_TRUE(b->process_mls_message("conv", jab->commit));

  auto none = a->remove_pending_members("conv", {"zz"});
  ASSERT_TRUE(none);
  // No member matches "zz", so the call succeeds with no commit to send.
  EXPECT_FALSE(*none);
  // The device id is compared with the whole part after the colon: "b" matches "u:b" but not
  // "u:ab", which must still be a member after the merge.
  auto removal = a->remove_pending_members("conv", {"b"});
  ASSERT_TRUE(removal && *removal);
  // This is the epoch the commit was made in, not the one it leads to: creation gives 0, the two
  // joins give 1 and 2, and merging the removal moves on to 3.
  EXPECT_EQ((*removal)->epoch, 2u);
  ASSERT_TRUE(a->merge_pending_commit("conv"));
  EXPECT_EQ(a->list_group_members("conv"), (std::vector<std::string>{"u:a", "u:ab"}));

  auto at_ab = ab->process_mls_message("conv", (*removal)->commit);
  ASSERT_TRUE(at_ab) << at_ab.error().to_string();
  EXPECT_EQ(at_ab->kind, MlsIncoming::Kind::commit);
  // The same commit again is from an epoch gone by: nothing happens.
  auto stale = ab->process_mls_message("conv", (*removal)->commit);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->kind, MlsIncoming::Kind::nothing);
  // The removed device can still process the commit that removes it. That is no error, but its
  // group is inactive afterwards.
  auto at_b = b->process_mls_message("conv", (*removal)->commit);
  ASSERT_TRUE(at_b);
  EXPECT_FALSE(b->is_active_group_member("conv"));
}

// Sends reserve their generations ahead and save only when they take more;
// a process killed after using some of them restarts past all of them, so
// the receiver, which opens each generation once, accepts every message.
TEST_F(StateFiles, ASendAfterAKillNeverReusesAGeneration) {
  auto b = MlsState::load(dir / "b.secret", "u:b", files);
  ASSERT_TRUE(b);
  {
    // This scope ends a's first state before the fork, so the child and the later restart both
    // have to begin from the saved file.
    auto a = MlsState::load(dir / "a.secret", "u:a", files);
    ASSERT_TRUE(a);
    auto info = a->create_group("conv");
    ASSERT_TRUE(info);
    auto joined = b->external_join("conv", *info);
    ASSERT_TRUE(joined);
    ASSERT_TRUE(a->process_mls_message("conv", joined->commit));
    ASSERT_TRUE(a->save());
  }

  const fs::path sent = dir / "sent";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Three sends, the first taking the reservation; then a kill before the
    // rest of it is used. Only the file of what was sent is written here.
    auto a = MlsState::load(dir / "a.secret", "u:a", files);
    std::ofstream out(sent, std::ios::binary);
    // Counts the sends that left the state file as it was, seen by reading the file before and
    // after each one.
    int unsaved_sends = 0;
    // The child uses no ASSERT, which would return from the test body and let the child run on as
    // a second test process. It stops sending instead, and the parent notices the short record.
    for (int i = 0; a && i < 3; ++i) {
      const Bytes before = file_bytes(dir / "a.secret");
      auto message = a->encrypt_application_message("conv", to_bytes("before " + std::to_string(i)));
      if (!message) break;
      unsaved_sends += file_bytes(dir / "a.secret") == before ? 1 : 0;
      const std::uint32_t size = static_cast<std::uint32_t>(message->commit.size());
      // The record is a 4-byte size and the message for each send, then the int counter. Both
      // sides run the same binary, so native byte order is enough.
      out.write(reinterpret_cast<const char*>(&size), sizeof size);
      out.write(reinterpret_cast<const char*>(message->commit.data()), size);
    }
    out.write(reinterpret_cast<const char*>(&unsaved_sends), sizeof unsaved_sends);
    // SIGKILL runs no destructors and flushes no buffers, so the record has to be closed before
    // the kill.
    out.close();
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  const Bytes record = file_bytes(sent);
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    std::uint32_t size = 0;
    // The bounds are checked before each read, so a child that stopped early fails the test here
    // instead of causing a read past the end.
    ASSERT_LE(at + sizeof size, record.size());
    std::memcpy(&size, record.data() + at, sizeof size);
    at += sizeof size;
    ASSERT_LE(at + size, record.size());
    auto opened = b->process_mls_message("conv", ByteView(record.data() + at, size));
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(to_text(opened->plaintext), "before " + std::to_string(i));
    at += size;
  }
  int unsaved_sends = 0;
  ASSERT_EQ(at + sizeof unsaved_sends, record.size());
  std::memcpy(&unsaved_sends, record.data() + at, sizeof unsaved_sends);
  // With kReservedGenerations at 32, the first send's reservation also covers the next two.
  EXPECT_EQ(unsaved_sends, 2);  // only the send that reserved saved

  // This loads the file as the first send left it. The two later sends are not in it, so only the
  // reservation tells the restarted state to move past them.
  auto restarted = MlsState::load(dir / "a.secret", "u:a", files);
  ASSERT_TRUE(restarted);
  for (int i = 0; i < 2; ++i) {
    auto message = restarted->encrypt_application_message("conv", to_bytes("after " + std::to_string(i)));
    ASSERT_TRUE(message);
    // b has already used up the keys of the first three messages, so a repeated generation would
    // fail to open. It also has to accept the gap left by the unused part of the reservation.
    auto opened = b->process_mls_message("conv", message->commit);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(to_text(opened->plaintext), "after " + std::to_string(i));
  }
}

// Takes the identity as bytes rather than text so that a test can build one that isn't valid
// UTF-8.
mls::Member member(std::uint32_t leaf, Bytes identity, std::uint16_t type = mls::credential_type::basic) {
  mls::Member m;
  m.leaf = mls::LeafIndex{leaf};
  m.credential.credential_type = type;
  m.credential.identity = std::move(identity);
  return m;
}

TEST(MemberLookups, DeviceLeafIndices) {
  // Leaf 0 and leaf 4 are ordinary; the others are near misses for "d1": a longer device id, no
  // colon, a byte that is not UTF-8, and a credential type other than basic. Leaf 2 is left out so
  // that positions and leaf indices differ: "u1:d2" is at position 3 but has leaf 4.
  std::vector<mls::Member> members = {member(0, to_bytes("u1:d1")), member(1, to_bytes("u2:xd1")),
                                      member(3, to_bytes("d1")), member(4, to_bytes("u1:d2")),
                                      member(5, Bytes{0xff, ':', 'd', '1'}), member(6, to_bytes("u:d1"), 2)};
  struct Case {
    std::vector<std::string> devices;
    std::vector<std::uint32_t> leaves;
  } cases[] = {
      {{"d1"}, {0}},
      {{"d2", "d1"}, {0, 4}},
      {{"d1", "d2"}, {0, 4}},
      {{}, {}},
      {{"x"}, {}},
  };
  // Results follow the member order, not the order of the ids asked for: {"d2", "d1"} still gives
  // {0, 4}.
  for (const auto& c : cases) EXPECT_EQ(device_leaf_indices(members, c.devices), c.leaves);
  EXPECT_TRUE(device_leaf_indices({}, {"d1"}).empty());
  // An identity without a colon is still listed, though it matches no device. The non-UTF-8 and
  // non-basic members have no identity text and drop out.
  EXPECT_EQ(group_member_identities(members),
            (std::vector<std::string>{"u1:d1", "u2:xd1", "d1", "u1:d2"}));
}

}  // namespace
}  // namespace vor::core
