// The real program, linked with release settings made from the test's own
// keys, copied to a fresh folder and started as a new user would start it:
// fresh user folders holding only an enrolled profile, a private X display,
// the test server behind wireguard-go. Its scheduler checks once connected
// and installs the security update at once; the package's program is signed
// under another root, so the installation is refused and recorded, and the
// program's folder stays as it was.
#include <fcntl.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "base/base64.h"
#include "base/file_io.h"
#include "command_driver.h"
#include "crypto/ec.h"
#include "crypto/hash.h"
#include "tunnel_test_server.h"
#include "update/state.h"
#include "update/test_folder.h"
#include "update/test_signing.h"
#include "update/test_zip.h"
#include "x_display.h"

extern char** environ;

namespace vor::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The raw Ed25519 private key of the PEM the build made.
Bytes release_private_key() {
  FILE* file = std::fopen(VOR_TEST_RELEASE_KEY, "r");
  EVP_PKEY* key = file ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
  if (file) std::fclose(file);
  Bytes raw(32);
  std::size_t size = raw.size();
  if (!key || EVP_PKEY_get_raw_private_key(key, raw.data(), &size) != 1) raw.clear();
  EVP_PKEY_free(key);
  return raw;
}

pid_t start(const fs::path& program, const fs::path& output) {
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(ProgramUpdate, NewUserIsOfferedTheUpdateAndAForeignSignedProgramIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "the tunnel's namespace needs root";
  vor::testing::TunnelTestServer world;
  const auto profile = world.write_user_profile({{"username", "newcomer"}});
  test::TemporaryUserFolders folders;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the master key stays in its file

  // The program's own folder, as a per-user install holds it.
  TestFolder install;
  const fs::path program = install.path() / "vorlith";
  fs::copy_file(VOR_TEST_KEYS_PROGRAM, program);
  ASSERT_TRUE(write_file(install.path() / "LICENSES.txt", std::string_view("licences"), FileAccess::Public));
  const Bytes installed = **read_file(program);

  // The enrolled profile and its master key where the program looks.
  const fs::path data = folders.data() / "com.vorlith.app";
  ASSERT_TRUE(create_private_folder(data / "profile"));
  for (const auto& entry : fs::directory_iterator(profile.dir)) fs::copy(entry.path(), data / "profile" / entry.path().filename());
  ASSERT_TRUE(write_file(data / "master.key", (*profile.secrets->master_key(false)).view()));

  // A security update, due at once, whose program is signed under a root the build doesn't trust.
  const testing::Identity foreign_root = testing::make_root("Other Root");
  const testing::Identity foreign = testing::make_identity({}, &foreign_root);
  const Bytes zip = testing::zip_of({{"vorlith", testing::signed_program(foreign, **read_file("/bin/true"))}});
  const std::string description =
      "format=1\nproduct=vorlith\nchannel=stable\npublished=2031-03-07T09:05:03Z\nseverity=security\n"
      "notes=Safer.\nclient_linux_version=99.0.0\nclient_linux_file=vorlith-99.0.0.zip\nclient_linux_sha256=" +
      to_hex(crypto::sha256(zip)) + "\nclient_linux_size=" + std::to_string(zip.size()) + "\n";
  const Bytes key = release_private_key();
  ASSERT_EQ(key.size(), 32u);
  world.server().control("POST", "/update",
                         {{"platform", "linux"},
                          {"release", encode_base64(as_bytes(description))},
                          {"signature", encode_base64(*crypto::ed25519_sign(key, as_bytes(description)))},
                          {"files", {{"vorlith-99.0.0.zip", encode_base64(zip)}}}});

  vor::testing::XDisplay display({.window_manager = true});
  const fs::path output = folders.root() / "out";
  const pid_t running = start(program, output);
  const fs::path log_path = data / "profile" / "update.log";
  const std::string refused = (install.path() / ".update-99.0.0" / "vorlith").string() +
                              ": Authenticode signature invalid (0x800B0109): update refused";
  for (int i = 0; i < 1200 && text_of(log_path).find("install: 99.0.0 failed") == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  const std::string log = text_of(log_path);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"( 0\.2\.40 check: 99\.0\.0 offered \(security\), policy \w+, )"
                                                R"(installs at Some\(\d+\), last failure None\n)")))
      << log << text_of(output);
  EXPECT_EQ(count_of(log, "install: 99.0.0 started"), 1u) << log;
  EXPECT_NE(log.find(" 0.2.40 install: 99.0.0 failed: " + refused + "\n"), std::string::npos) << log;
  const auto saved = load_update_state(data / "profile" / "update-state.json");
  ASSERT_TRUE(saved.failed) << log;
  EXPECT_EQ(saved.failed->version, "99.0.0");
  EXPECT_EQ(saved.failed->error, refused);
  // One scheduler: a second check comes only after the interval, and no second installation.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count_of(text_of(log_path), "check: "), 1u) << text_of(log_path);
  EXPECT_EQ(count_of(text_of(log_path), "install: 99.0.0 started"), 1u);
  // The installed files are as they were, and the program runs on.
  EXPECT_EQ(**read_file(program), installed);
  EXPECT_EQ(text_of(install.path() / "LICENSES.txt"), "licences");
  EXPECT_FALSE(fs::exists(install.path() / "vorlith.old"));
  EXPECT_EQ(wait_exit(running, 0ms), -1) << text_of(output);
  ::kill(running, SIGTERM);
  EXPECT_EQ(wait_exit(running, 20s), 0) << text_of(output);
}

}  // namespace
}  // namespace vor::update
