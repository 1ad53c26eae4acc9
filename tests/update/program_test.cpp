// The real program, linked with release settings made from the test's own
// keys, copied to a fresh folder and started as a new user would start it:
// fresh user folders holding only an enrolled profile, a private X display,
// the test server behind wireguard-go. Its scheduler checks once connected
// and installs the security update at once; the package's program is signed
// under another root, so the installation is refused and recorded, and the
// program's folder stays as it was. Signed in, the messenger pane shows the
// banner; pictures of it in the dark and the light theme go to the build
// folder, to be looked at.
#include <openssl/pem.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "base/base64.h"
#include "base/byte_order.h"
#include "base/file_io.h"
#include "command_driver.h"
#include "crypto/ec.h"
#include "crypto/hash.h"
#include "platform/process/process.h"
#include "tunnel_test_server.h"
#include "update/state.h"
#include "update/test_folder.h"
#include "update/test_signing.h"
#include "update/test_zip.h"
#include "x_display.h"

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

// How the child ended, or none when it runs on after `timeout`.
std::optional<platform::ChildExit> wait_exit(platform::ChildProcess& child, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto ended = child.try_wait()) return ended;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

// The screen as a PNG file (RGB, no filter), for looking at.
void save_png(const vor::testing::Picture& picture, const fs::path& path) {
  Bytes raw;
  for (int y = 0; y < picture.height; ++y) {
    raw.push_back(0);
    for (int x = 0; x < picture.width; ++x) {
      const std::uint32_t pixel = picture.at(x, y);
      raw.insert(raw.end(), {static_cast<std::uint8_t>(pixel >> 16), static_cast<std::uint8_t>(pixel >> 8),
                             static_cast<std::uint8_t>(pixel)});
    }
  }
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const auto chunk = [&](const char* type, const Bytes& data) {
    std::uint8_t length[4];
    store_be32(length, static_cast<std::uint32_t>(data.size()));
    png.insert(png.end(), length, length + 4);
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    std::uint8_t crc[4];
    store_be32(crc, static_cast<std::uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size()))));
    png.insert(png.end(), crc, crc + 4);
  };
  Bytes header(13, 0);
  store_be32(&header[0], static_cast<std::uint32_t>(picture.width));
  store_be32(&header[4], static_cast<std::uint32_t>(picture.height));
  header[8] = 8;  // bits per sample
  header[9] = 2;  // RGB
  chunk("IHDR", header);
  uLongf packed_size = ::compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(packed_size);
  ::compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 6);
  packed.resize(packed_size);
  chunk("IDAT", packed);
  chunk("IEND", {});
  (void)write_file(path, png, FileAccess::Public);
}

void type_text(const std::string& text) {
  vor::testing::run_program({"xdotool", "type", "--delay", "60", text});
  vor::testing::run_program({"xdotool", "key", "Return"});
}

// Signs in on the program's screen as a person would (the password, then
// the authenticator's code), then takes a picture of the messenger pane.
void sign_in_and_look(const vor::testing::TunnelTestServer& world, const std::string& user_id, const fs::path& picture) {
  std::this_thread::sleep_for(3s);
  type_text(std::string(vor::testing::kTestPassword));
  std::this_thread::sleep_for(4s);
  type_text(world.server().control("POST", "/totp", {{"user_id", user_id}})["code"].get<std::string>());
  std::this_thread::sleep_for(8s);
  fs::create_directories(picture.parent_path());
  save_png(vor::testing::capture_screen(0, 0, 1920, 1080), picture);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(ProgramUpdate, NewUserIsOfferedTheUpdateAndAForeignSignedProgramIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "the tunnel's namespace needs root";
  vor::testing::TunnelTestServer world;
  const auto profile = world.write_user_profile(
      {{"username", "newcomer"}, {"password", std::string(vor::testing::kTestPassword)}, {"totp", true}});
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
  const fs::path output = data / "shell.log";
  auto running = *platform::ChildProcess::start(program, {}, {platform::SpawnOptions::Group::NewGroup, {}, {}});
  const fs::path log_path = data / "profile" / "update.log";
  const std::string refused = (install.path() / ".update-99.0.0" / "vorlith").string() +
                              ": Authenticode signature invalid (0x800B0109): update refused";
  // The log line comes before the saved failure: wait for both.
  const fs::path state_path = data / "profile" / "update-state.json";
  for (int i = 0; i < 1200 && (text_of(log_path).find("install: 99.0.0 failed") == std::string::npos ||
                               !load_update_state(state_path).failed);
       ++i)
    std::this_thread::sleep_for(100ms);
  const std::string log = text_of(log_path);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"( 0\.2\.40 check: 99\.0\.0 offered \(security\), policy \w+, )"
                                                R"(installs at Some\(\d+\), last failure None\n)")))
      << log << text_of(output);
  EXPECT_EQ(count_of(log, "install: 99.0.0 started"), 1u) << log;
  EXPECT_NE(log.find(" 0.2.40 install: 99.0.0 failed: " + refused + "\n"), std::string::npos) << log;
  const auto saved = load_update_state(state_path);
  EXPECT_EQ(saved.failed.value_or(UpdateFailure{}).version, "99.0.0") << log;
  EXPECT_EQ(saved.failed.value_or(UpdateFailure{}).error, refused);
  sign_in_and_look(world, profile.user_id, fs::path(VOR_SCREENSHOTS) / "update-failed-dark.png");
  // One scheduler: a second check comes only after the interval, and no second installation.
  EXPECT_EQ(count_of(text_of(log_path), "check: "), 1u) << text_of(log_path);
  EXPECT_EQ(count_of(text_of(log_path), "install: 99.0.0 started"), 1u);
  // The installed files are as they were, and the program runs on.
  EXPECT_EQ(**read_file(program), installed);
  EXPECT_EQ(text_of(install.path() / "LICENSES.txt"), "licences");
  EXPECT_FALSE(fs::exists(install.path() / "vorlith.old"));
  EXPECT_FALSE(running.try_wait()) << text_of(output);
  ::kill(running.pid(), SIGTERM);
  EXPECT_EQ(wait_exit(running, 20s).value_or(platform::ChildExit{}).code, 0) << text_of(output);

  // A later start in the light theme: the check offers the update again with
  // its failure, and the retry waits (no installation).
  ASSERT_TRUE(create_private_folder(folders.config() / "com.vorlith.app"));
  ASSERT_TRUE(write_file(folders.config() / "com.vorlith.app" / "prefs.json", std::string_view(R"({"theme":"light"})")));
  auto again = *platform::ChildProcess::start(program, {}, {platform::SpawnOptions::Group::NewGroup, {}, {}});
  for (int i = 0; i < 1200 && count_of(text_of(log_path), "check: ") < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(text_of(log_path).find(" 0.2.40 check: 99.0.0 offered (security), policy"), std::string::npos);
  EXPECT_NE(text_of(log_path).find(", last failure Some(\"" + refused + "\")\n"), std::string::npos) << text_of(log_path);
  sign_in_and_look(world, profile.user_id, fs::path(VOR_SCREENSHOTS) / "update-offered-light.png");
  EXPECT_EQ(count_of(text_of(log_path), "install: 99.0.0 started"), 1u);
  ::kill(again.pid(), SIGTERM);
  EXPECT_EQ(wait_exit(again, 20s).value_or(platform::ChildExit{}).code, 0) << text_of(output);
}

}  // namespace
}  // namespace vor::update
