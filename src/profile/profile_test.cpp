/*
 * Exercises the profile's files on a real temporary folder: encrypted round trips, error texts,
 * the device state's life from pending to active, and the lock between processes. The fixture
 * supplies a fresh folder and a key store backed by a file inside it. Tests about concurrency,
 * locking or a full disk fork children, which report back solely through their exit status, as a
 * failed expectation in a child wouldn't reach the parent's test result. Several tests end by
 * looking for leftover temporary files, since replacing a file whole must leave none behind.
 */
#include "profile/profile.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "base/file_io.h"

namespace vor::profile {
namespace {

namespace fs = std::filesystem;

class SecretFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vor-files-XXXXXX";
    // mkdtemp fills in the array in place and returns a pointer to it; dir_ copies the text before
    // the array goes out of scope.
    dir_ = ::mkdtemp(pattern);
    keys_ = platform::key_file_store(dir_ / "keys" / "master.key");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Searches subfolders too, so it also covers profiles that a test creates below dir_.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
      if (is_temporary_sibling_name(entry.path().filename().string())) names.push_back(entry.path().filename());
    return names;
  }
  std::filesystem::path dir_;
  std::shared_ptr<platform::MasterKeyStore> keys_;
};

TEST_F(SecretFiles, RoundTripThroughTheTemporarySibling) {
  const auto path = dir_ / "wireguard.secret";
  ASSERT_TRUE(write_secret_file(path, as_bytes("{\"private_key\":\"k\"}"), *keys_));
  EXPECT_TRUE(temporaries().empty());
  auto on_disk = read_file(path);
  ASSERT_TRUE(on_disk && *on_disk);
  // The plaintext's field name must not be readable in the raw file, which shows that the content
  // was really encrypted.
  EXPECT_EQ(to_text(**on_disk).find("private_key"), std::string::npos);
  auto plain = read_secret_file(path, *keys_);
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(to_text(plain->view()), "{\"private_key\":\"k\"}");
}

TEST_F(SecretFiles, FailuresNameTheFileAndKeepTheOldOne) {
  const auto path = dir_ / "mls.secret";
  ASSERT_TRUE(write_secret_file(path, as_bytes("old"), *keys_));

  auto missing = read_secret_file(dir_ / "messages.secret", *keys_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "reading " + (dir_ / "messages.secret").string() + ": No such file or directory (os error 2)");
  // The same missing path is a success without a value here, which lets callers tell "not there
  // yet" from a failed read.
  auto absent = read_secret_file_if_present(dir_ / "messages.secret", *keys_);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // The parent folder is missing and write_secret_file doesn't create it. The error names the
  // target in its context and the temporary sibling, where the write actually failed, in its text.
  auto no_folder = write_secret_file(dir_ / "nowhere" / "mls.secret", as_bytes("x"), *keys_);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().contexts().front(), "writing " + (dir_ / "nowhere" / "mls.secret").string());
  EXPECT_NE(no_folder.error().to_string().find("mls.tmp-"), std::string::npos);

  // A file protected under another key is refused as undecryptable, and the
  // old content is still there afterwards.
  auto other = platform::key_file_store(dir_ / "other.key");
  // This write creates the other key. Without it the next read would fail for lack of a key, not
  // because of a wrong one.
  ASSERT_TRUE(write_secret_file(dir_ / "other.secret", as_bytes("makes the other key"), *other));
  auto refused = read_secret_file(path, *other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "decrypting " + path.string() + ": data unprotection failed: wrong key or damaged data");
  EXPECT_EQ(to_text(read_secret_file(path, *keys_)->view()), "old");

  // Without its master key the file is unavailable, not damaged.
  auto no_key = read_secret_file(path, *platform::key_file_store(dir_ / "lost.key"));
  ASSERT_FALSE(no_key);
  // Callers can branch on the code, which survives the added "decrypting" context, without
  // comparing message texts.
  EXPECT_EQ(no_key.error().code(), platform::kMasterKeyUnavailable);
}


// Filled in well beyond the status, so the comparison after saving and loading would notice a
// field that gets lost. The verification code is set because activation has to clear it.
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
  // Two levels that don't exist yet: loading must report no state, and saving must create both.
  const auto profile = dir_ / "new" / "profile";
  auto missing = load_device_state(profile);
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_FALSE(*missing);

  DeviceState state = pending_device();
  ASSERT_TRUE(save_device_state(state, profile));
  EXPECT_TRUE(temporaries().empty());
  auto loaded = load_device_state(profile);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, state);

  // Connecting marks it active once; a failed save leaves it as it was.
  EXPECT_EQ(mark_device_active(state, profile), true);
  EXPECT_EQ(state.status, "active");
  EXPECT_FALSE(state.verification_code);
  EXPECT_EQ((*load_device_state(profile))->status, "active");
  // False means there was nothing to do, not that saving failed; a failure is an error result.
  EXPECT_EQ(mark_device_active(state, profile), false);
  DeviceState elsewhere = pending_device();
  // A plain file stands where a folder is needed, so creating the profile fails even for root,
  // whom permission bits wouldn't stop.
  ASSERT_TRUE(write_file(dir_ / "file", std::string_view("x")));
  EXPECT_FALSE(mark_device_active(elsewhere, dir_ / "file" / "profile"));
  EXPECT_EQ(elsewhere.status, "pending");

  // An empty file, a cut-off object and valid JSON of the wrong kind. The empty one matters most:
  // the file exists, so it must count as damaged and not as missing.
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
  // Decryption succeeded, so neither the "reading" nor the "decrypting" context applies.
  EXPECT_TRUE(damaged.error().contexts().empty()) << damaged.error().to_string();
}


// A child process that runs `work` and exits with 0 when it returns true.
pid_t in_child(const std::function<bool()>& work) {
  // The child gets a copy of the fixture. _exit ends it without returning into the test, where its
  // TearDown would delete the folder the parent still uses, and without running exit handlers.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(work() ? 0 : 1);
  return child;
}

// Blocks until the child ends. WIFEXITED comes first because a child killed by a signal has no
// exit code to read.
bool exited_cleanly(pid_t child) {
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(SecretFiles, ASecondProcessIsRefusedAndWritesNothing) {
  const auto profile = dir_ / "profile";
  auto held = lock_profile(profile);
  ASSERT_TRUE(held) << held.error().to_string();
  // Users in this process share the lock.
  auto again = lock_profile(profile);
  ASSERT_TRUE(again);
  // The same object, not merely two successes: a second open of the lock file would conflict with
  // the first even within one process.
  EXPECT_EQ(held->get(), again->get());

  // The child inherits the parent's table of held locks, but its pid differs, so lock_profile
  // drops the entries and opens the file anew. That new open collides with the parent's flock.
  const pid_t refused = in_child([&] {
    auto second = lock_profile(profile);
    return !second && second.error().to_string() == "the profile is in use by another process";
  });
  EXPECT_TRUE(exited_cleanly(refused));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(profile)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"profile.lock"});

  // Once the last holder lets go, another process may take it, and the
  // leftovers of a writer that died go then.
  held->reset();
  // Both pointers must go, since the descriptor closes with the last one. The refused child had
  // inherited a copy of it, which would keep the flock alive, but has already been waited for.
  again->reset();
  ASSERT_TRUE(write_file(profile / "mls.tmp-999999999-0123456789abcdef", "x"));
  const pid_t taker = in_child([&] { return lock_profile(profile).has_value(); });
  EXPECT_TRUE(exited_cleanly(taker));
  EXPECT_FALSE(fs::exists(profile / "mls.tmp-999999999-0123456789abcdef"));
}

TEST_F(SecretFiles, WritersOutsideTheLockNeverDamageTheFile) {
  // Two processes replacing one file a few hundred times while a third
  // reads it: every read finds one whole file.
  const auto path = dir_ / "mls.secret";
  // Contents differ in both letter and length, so a mixture or a cut-off file equals neither.
  const std::string first(20000, 'a'), second(30000, 'b');
  ASSERT_TRUE(write_secret_file(path, as_bytes(first), *keys_));
  const auto keep_writing = [&](const std::string& content) {
    return in_child([&, content] {
      for (int i = 0; i < 300; ++i)
        if (!write_secret_file(path, as_bytes(content), *keys_)) return false;
      return true;
    });
  };
  // Maps each writer to its wait status, with -1 for one that is still running.
  std::map<pid_t, int> writers = {{keep_writing(first), -1}, {keep_writing(second), -1}};
  // Polls without blocking, so reading goes on while the writers work. A finished child can be
  // waited for only once, so its status is stored and it is skipped from then on.
  const auto running = [&] {
    bool any = false;
    for (auto& [writer, status] : writers) {
      int got = 0;
      if (status != -1) continue;
      if (::waitpid(writer, &got, WNOHANG) == writer) status = got;
      else any = true;
    }
    return any;
  };
  int damaged = 0, reads = 0;
  while (running()) {
    auto plain = read_secret_file(path, *keys_);
    ++reads;
    // A failed read counts as damage as well: the file existed before the writers started, so
    // there is no moment at which it may be missing.
    if (!plain || (to_text(plain->view()) != first && to_text(plain->view()) != second)) ++damaged;
  }
  EXPECT_EQ(damaged, 0) << "of " << reads << " reads";
  for (const auto& [writer, status] : writers) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::none_of(fs::directory_iterator(dir_), fs::directory_iterator(), [](const fs::directory_entry& e) {
    return is_temporary_sibling_name(e.path().filename().string());
  }));
}

TEST_F(SecretFiles, AFullDiskKeepsTheOldFileAndLeavesNoTemporary) {
  // A 64 KiB tmpfs in a mount namespace of a child's own.
  const auto small = dir_ / "small";
  fs::create_directory(small);
  const pid_t child = in_child([&] {
    // Making the mounts private keeps the tmpfs from showing up in the parent's namespace. Systems
    // that don't permit these calls end with 77, which in_child's own 0 and 1 can't be mistaken
    // for.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
      ::_exit(77);
    const auto path = small / "messages.secret";
    if (!write_secret_file(path, as_bytes("old"), *keys_)) return false;
    // 256 KiB can't fit into 64 KiB, so the write runs out of space partway. The old file must
    // still decrypt and be the only name in the folder.
    auto full = write_secret_file(path, as_bytes(std::string(256 * 1024, 'x')), *keys_);
    auto kept = read_secret_file(path, *keys_);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(small)) names.push_back(entry.path().filename());
    return !full && full.error().to_string().find("No space left on device") != std::string::npos && kept &&
           to_text(kept->view()) == "old" && names == std::vector<std::string>{"messages.secret"};
  });
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Waited for by hand instead of through exited_cleanly, whose bool would make a skipped run look
  // like a failed one.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace vor::profile
