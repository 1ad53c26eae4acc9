/*
 * Exercises sealing and opening with real key files in a temporary folder, and the choice between
 * key file and keyring. The cases check the blob's layout, the file permissions, the clean-up
 * after dead processes and the exact error for each kind of refusal. A recurring point is that
 * trouble with the key must carry a different code from damaged data.
 */
#include "platform/data_protection/data_protection.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace vor::platform {
namespace {

// Gives each test its own new folder and removes it with everything in it afterwards, so no key
// carries over from one test to the next.
class DataProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vor-dp-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(DataProtection, RoundTripAndKeyFileIsPrivate) {
  auto store = key_file_store(dir_ / "keys" / "master.key");
  auto blob = protect_data(*store, as_bytes("secret text"));
  ASSERT_TRUE(blob) << blob.error().to_string();
  EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), std::string("VDP\x01"));
  EXPECT_EQ(std::string(blob->begin(), blob->end()).find("secret"), std::string::npos);
  auto plain = unprotect_data(*store, *blob);
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(to_text(plain->view()), "secret text");

  // A second store over the same file (a later run) opens it too.
  EXPECT_TRUE(unprotect_data(*key_file_store(dir_ / "keys" / "master.key"), *blob));
  // Masking with `all` leaves out the special bits such as set-group-id and compares only the nine
  // permission bits, here 0600.
  EXPECT_EQ(std::filesystem::status(dir_ / "keys" / "master.key").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(dir_ / "keys").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(DataProtection, LeftoversOfADeadFirstKeyCreationGoAtOpen) {
  // A child that exits at once supplies a process id that was real and is now free. It must be
  // waited for: a zombie still answers kill with signal 0 and would count as running.
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const auto keys = dir_ / "keys";
  std::filesystem::create_directories(keys);
  const std::string gone = "master.key.new-" + std::to_string(dead);
  // The parent is a process that is surely alive and isn't this one. This process's own id
  // wouldn't do, as create_file_once uses that name itself and unlinks it.
  const std::string running = "master.key.new-" + std::to_string(::getppid());
  for (const auto& name : {gone, running, std::string("master.key.new-x")}) std::ofstream(keys / name) << "partial";
  // Sealing asks the store for its key, which clears leftovers before it looks for the key file.
  ASSERT_TRUE(protect_data(*key_file_store(keys / "master.key"), as_bytes("x")));
  EXPECT_FALSE(std::filesystem::exists(keys / gone));
  EXPECT_TRUE(std::filesystem::exists(keys / running));
  // What follows the prefix isn't a number, so the file can't be tied to a process and is kept.
  EXPECT_TRUE(std::filesystem::exists(keys / "master.key.new-x"));
}

// A reused buffer, larger or smaller than the new blob, holds exactly that blob.
TEST_F(DataProtection, ProtectingIntoAReusedBuffer) {
  auto store = key_file_store(dir_ / "master.key");
  Bytes blob;
  // The sizes go down from 1000 to 5 to 0 and then up to 70000, so the buffer both shrinks and has
  // to grow. The empty text still gives a blob of 32 bytes.
  for (const std::string& text : {std::string(1000, 'a'), std::string("short"), std::string(), std::string(70000, 'b')}) {
    ASSERT_TRUE(protect_data_into(*store, as_bytes(text), blob));
    EXPECT_EQ(blob.size(), 4 + 12 + text.size() + 16);
    auto plain = unprotect_data(*store, blob);
    ASSERT_TRUE(plain) << plain.error().to_string();
    EXPECT_EQ(to_text(plain->view()), text);
  }
}

TEST_F(DataProtection, RefusalsNameTheirCause) {
  auto store = key_file_store(dir_ / "master.key");
  auto blob = *protect_data(*store, as_bytes("x"));
  Bytes tampered = blob;
  // Header and nonce fill bytes 0 to 15, the single ciphertext byte is at 16 and the tag starts at
  // 17, so this flips a bit in the tag.
  tampered[20] ^= 1;
  Bytes future = blob;
  future[3] = 2;
  struct Case {
    const char* name;
    Bytes input;
    std::string expected;
  };
  // The "short" case keeps the right magic and version, so only the minimum of 32 bytes turns its
  // 20 bytes away.
  const Case cases[] = {
      {"tampered", tampered, "data unprotection failed: wrong key or damaged data"},
      {"not protected", to_bytes("{\"plain\":true}"), "data unprotection failed: not protected data"},
      {"short", Bytes(blob.begin(), blob.begin() + 20), "data unprotection failed: not protected data"},
      {"newer version", future, "data unprotection failed: unknown version 2"},
  };
  for (const auto& c : cases) {
    auto result = unprotect_data(*store, c.input);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().to_string(), c.expected) << c.name;
  }
  auto other = key_file_store(dir_ / "other.key");
  // Sealing something first creates the second key. Without it, opening would stop at the missing
  // key file and never try a wrong key.
  ASSERT_TRUE(protect_data(*other, as_bytes("make the other key")));
  EXPECT_EQ(unprotect_data(*other, blob).error().to_string(), "data unprotection failed: wrong key or damaged data");
}

TEST_F(DataProtection, AMissingOrBrokenKeyIsUnavailableNotDamage) {
  auto blob = *protect_data(*key_file_store(dir_ / "master.key"), as_bytes("x"));
  // Opening never creates a key: a lost key file must not be replaced silently.
  auto missing = unprotect_data(*key_file_store(dir_ / "gone.key"), blob);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), kMasterKeyUnavailable);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gone.key"));

  // Three bytes instead of 32: the file is readable, but its length shows that it isn't a key.
  std::ofstream(dir_ / "short.key") << "abc";
  EXPECT_EQ(unprotect_data(*key_file_store(dir_ / "short.key"), blob).error().code(), kMasterKeyUnavailable);
  // A folder at the key's path must give the key's error code on the sealing side too, where a
  // missing key would be created.
  std::filesystem::create_directory(dir_ / "dir.key");
  EXPECT_EQ(protect_data(*key_file_store(dir_ / "dir.key"), as_bytes("x")).error().code(), kMasterKeyUnavailable);
}

TEST_F(DataProtection, AFolderMarkedForTheKeyringNeverFallsBackToAKeyFile) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // With no bus address the Secret Service counts as not answering, so a folder without a marker
  // gets a key file.
  auto plain_store = master_key_store_for(dir_ / "a");
  ASSERT_TRUE(protect_data(*plain_store, as_bytes("x")));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "a" / "master.key"));

  std::filesystem::create_directories(dir_ / "b");
  // Written by hand to stand for an earlier session that had a keyring. The store then has to fail
  // without the bus, even though sealing is allowed to create a key.
  std::ofstream(dir_ / "b" / "master.keyring") << "secret-service\n";
  auto marked = master_key_store_for(dir_ / "b");
  auto result = protect_data(*marked, as_bytes("x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), kMasterKeyUnavailable);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "b" / "master.key"));
}

}  // namespace
}  // namespace vor::platform
