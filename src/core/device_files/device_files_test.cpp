/*
 * Checks that protected files are written by way of a temporary sibling, read back through a
 * file-backed master key store, and refused with exact error texts. The fixture gives each of its
 * tests a new directory under /tmp that also holds the master key, so those tests share no files.
 * Results are compared with what is on disk as well, since a protected file must not show its
 * content.
 */
#include "core/device_files/device_files.h"

#include <gtest/gtest.h>

#include "base/file_io.h"

namespace vor::core {
namespace {

class SecretFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vor-files-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    // The fixture doesn't make the "keys" folder, so the store has to.
    keys_ = platform::key_file_store(dir_ / "keys" / "master.key");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::shared_ptr<platform::MasterKeyStore> keys_;
};

TEST_F(SecretFiles, RoundTripThroughTheTemporarySibling) {
  const auto path = dir_ / "wireguard.secret";
  ASSERT_TRUE(write_secret_file(path, as_bytes("{\"private_key\":\"k\"}"), *keys_));
  // The extension is replaced, not appended: "wireguard.secret" goes through "wireguard.tmp",
  // which must be gone after a good write.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "wireguard.tmp"));
  auto on_disk = read_file(path);
  ASSERT_TRUE(on_disk && *on_disk);
  EXPECT_EQ(to_text(**on_disk).find("private_key"), std::string::npos);
  auto plain = read_secret_file(path, *keys_);
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(to_text(plain->view()), "{\"private_key\":\"k\"}");
}

TEST(DeviceFiles, TemporaryNames) {
  EXPECT_EQ(temporary_path_for("/p/wireguard.secret"), "/p/wireguard.tmp");
  EXPECT_EQ(temporary_path_for("/p/device.json"), "/p/device.tmp");
  // Its own, so that writing the key and the state at once can't mix them.
  EXPECT_EQ(temporary_path_for("/p/device.key"), "/p/device-key.tmp");
}

TEST_F(SecretFiles, FailuresNameTheFileAndKeepTheOldOne) {
  const auto path = dir_ / "mls.secret";
  ASSERT_TRUE(write_secret_file(path, as_bytes("old"), *keys_));

  auto missing = read_secret_file(dir_ / "messages.secret", *keys_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "reading " + (dir_ / "messages.secret").string() + ": No such file or directory (os error 2)");
  // The same absent file is an error for the plain read above and a success holding nothing here.
  auto absent = read_secret_file_if_present(dir_ / "messages.secret", *keys_);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // The write fails on the temporary file, so the outermost context names the target while the
  // text also names "mls.tmp".
  auto no_folder = write_secret_file(dir_ / "nowhere" / "mls.secret", as_bytes("x"), *keys_);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().contexts().front(), "writing " + (dir_ / "nowhere" / "mls.secret").string());
  EXPECT_NE(no_folder.error().to_string().find("mls.tmp"), std::string::npos);

  // A file protected under another key is refused as undecryptable, and the
  // old content is still there afterwards.
  auto other = platform::key_file_store(dir_ / "other.key");
  // This write makes the other store create its key. Without it the read below would fail for lack
  // of a key, not for a wrong one.
  ASSERT_TRUE(write_secret_file(dir_ / "other.secret", as_bytes("makes the other key"), *other));
  auto refused = read_secret_file(path, *other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "decrypting " + path.string() + ": data unprotection failed: wrong key or damaged data");
  EXPECT_EQ(to_text(read_secret_file(path, *keys_)->view()), "old");

  // Without its master key the file is unavailable, not damaged.
  auto no_key = read_secret_file(path, *platform::key_file_store(dir_ / "lost.key"));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().code(), platform::kMasterKeyUnavailable);
}

}  // namespace
}  // namespace vor::core
