#include "profile/profile.h"

#include <gtest/gtest.h>

#include "base/file_io.h"

namespace vor::profile {
namespace {

class SecretFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vor-files-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    keys_ = platform::key_file_store(dir_ / "keys" / "master.key");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::shared_ptr<platform::MasterKeyStore> keys_;
};

TEST_F(SecretFiles, RoundTripThroughTheTemporarySibling) {
  const auto path = dir_ / "wireguard.secret";
  ASSERT_TRUE(write_secret_file(path, as_bytes("{\"private_key\":\"k\"}"), *keys_));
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
  auto absent = read_secret_file_if_present(dir_ / "messages.secret", *keys_);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  auto no_folder = write_secret_file(dir_ / "nowhere" / "mls.secret", as_bytes("x"), *keys_);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().contexts().front(), "writing " + (dir_ / "nowhere" / "mls.secret").string());
  EXPECT_NE(no_folder.error().to_string().find("mls.tmp"), std::string::npos);

  // A file protected under another key is refused as undecryptable, and the
  // old content is still there afterwards.
  auto other = platform::key_file_store(dir_ / "other.key");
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


DeviceState pending_device() {
  DeviceState state;
  state.server_name = "Example";
  state.rp_id = "chat.example.org";
  state.user = "alice";
  state.device_id = "dev-7";
  state.device_name = "laptop";
  state.address = *Ipv4Address::parse("10.99.0.2");
  state.gateway = *Ipv4Address::parse("10.99.0.1");
  state.endpoints = {"vpn.example.org:51820"};
  state.server_key = "c2VydmVyLWtleS1zZXJ2ZXIta2V5LXNlcnZlci1rZXk=";
  state.key_storage = FileKeyStorage{};
  state.key_protection = "software";
  state.status = "pending";
  state.verification_code = "482-193";
  return state;
}

TEST_F(SecretFiles, DeviceStateMissingDamagedAndSaved) {
  const auto profile = dir_ / "new" / "profile";
  auto missing = load_device_state(profile);
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_FALSE(*missing);

  DeviceState state = pending_device();
  ASSERT_TRUE(save_device_state(state, profile));
  EXPECT_FALSE(std::filesystem::exists(profile / "device.tmp"));
  auto loaded = load_device_state(profile);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, state);

  // Connecting marks it active once; a failed save leaves it as it was.
  EXPECT_EQ(mark_device_active(state, profile), true);
  EXPECT_EQ(state.status, "active");
  EXPECT_FALSE(state.verification_code);
  EXPECT_EQ((*load_device_state(profile))->status, "active");
  EXPECT_EQ(mark_device_active(state, profile), false);
  DeviceState elsewhere = pending_device();
  ASSERT_TRUE(write_file(dir_ / "file", std::string_view("x")));
  EXPECT_FALSE(mark_device_active(elsewhere, dir_ / "file" / "profile"));
  EXPECT_EQ(elsewhere.status, "pending");

  for (std::string_view text : {std::string_view(""), std::string_view("{\"server_name\": \"Ex"),
                                std::string_view("[]")}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(write_file(profile / "device.json", text));
    auto damaged = load_device_state(profile);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().contexts().front(), "device.json is damaged");
  }
}

TEST_F(SecretFiles, WireguardSecretsLoadAndRefuseDamage) {
  auto none = load_wireguard_secrets(dir_, *keys_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().contexts().front(), "reading " + (dir_ / "wireguard.secret").string());

  WgSecrets secrets{"cHJpdmF0ZQ==", "cHNr"};
  ASSERT_TRUE(write_secret_file(dir_ / "wireguard.secret", as_bytes(wg_secrets_to_json(secrets)), *keys_));
  auto loaded = load_wireguard_secrets(dir_, *keys_);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, secrets);

  // Not JSON: the reader's own error, with no context of ours.
  ASSERT_TRUE(write_secret_file(dir_ / "wireguard.secret", as_bytes("{\"private_key\":"), *keys_));
  auto damaged = load_wireguard_secrets(dir_, *keys_);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().contexts().empty()) << damaged.error().to_string();
}

}  // namespace
}  // namespace vor::profile
