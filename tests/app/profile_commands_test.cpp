// The profile and avatar commands through the real dispatcher and the test
// server; the picture dialog answered by a stub zenity.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "signed_in_driver.h"
#include "stub_zenity.h"

namespace vor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 15728640 is 15 * 1024 * 1024 bytes (15 MiB): a picture of exactly this size is accepted, and one
// byte more is refused.
constexpr std::size_t kLimit = 15728640;

// Each test gets a picture folder below the driver's own root and a stub zenity in it. The base
// SetUp runs first because it creates the driver that names that root.
class ProfileCommands : public SignedInCommandsTest {
 protected:
  void SetUp() override {
    SignedInCommandsTest::SetUp();
    dir_ = driver().folders().root() / "pictures";
    fs::create_directories(dir_);
    // Copied into a string before setenv replaces the value, since the pointer from getenv need
    // not survive that. An unset and an empty variable both become "", and TearDown unsets the
    // variable for either.
    saved_bus_ = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    zenity_ = std::make_unique<StubZenity>(dir_ / "zenity");
  }
  void TearDown() override {
    // The stub goes while the driver, whose folder root holds its path, still exists; the base
    // TearDown resets the driver.
    zenity_.reset();
    if (saved_bus_.empty()) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_.c_str(), 1);
    SignedInCommandsTest::TearDown();
  }
  // Counts the avatar downloads the server saw since the last clear_requests(). Uploads and
  // removals use other methods and are left out, so an unchanged count means the cache answered.
  std::size_t avatar_requests() {
    std::size_t n = 0;
    for (const auto& r : server_->requests())
      if (r["path"].get<std::string>().find("/avatar") != std::string::npos && r["method"] == "GET") ++n;
    return n;
  }

  fs::path dir_;
  std::string saved_bus_;
  std::unique_ptr<StubZenity> zenity_;
};

TEST_F(ProfileCommands, PicturesAreUploadedFetchedAndCached) {
  json profile = answer(driver().call("profile"));
  EXPECT_EQ(profile["user_id"], alice_->user_id());
  EXPECT_TRUE(profile["can_admin"].is_boolean());

  const Bytes picture(1000, 0x89);
  json at = answer(driver().call_raw("set_avatar_image", picture));
  ASSERT_TRUE(at.is_string());
  const std::string request = args({{"user", alice_->user_id()}, {"at", at}});
  server_->clear_requests();
  auto fetched = driver().call_route("avatar", request);
  ASSERT_TRUE(fetched.ok) << fetched.error();
  EXPECT_EQ(fetched.bytes, picture);
  EXPECT_EQ(avatar_requests(), 1u);
  // Answered from memory, also without a connection.
  driver().core().connection.set(nullptr);
  EXPECT_EQ(driver().call_route("avatar", request).bytes, picture);
  EXPECT_EQ(avatar_requests(), 1u);
  // The same user with another "at" misses the cache and needs the connection, so both values pick
  // the cached picture.
  EXPECT_EQ(driver().call_route("avatar", args({{"user", alice_->user_id()}, {"at", "other"}})).error(), "not_connected");
  driver().core().connection.set(alice_->link);

  EXPECT_TRUE(driver().call("remove_avatar").ok);
  server_->clear_requests();
  // Two identical calls make two requests: a "not_found" answer is not cached.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(driver().call_route("avatar", args({{"user", bob_->user_id()}, {"at", "x"}})).error(), "not_found");
  EXPECT_EQ(avatar_requests(), 2u);
  EXPECT_EQ(driver().call_route("avatar", args({{"user", "../x"}, {"at", "x"}})).error(), "invalid user id");
}

TEST_F(ProfileCommands, PictureSizeAndBodyForm) {
  server_->clear_requests();
  test::CommandDriver offline;
  // This driver has no connection, yet the size error comes back: the size is checked before the
  // connection. The three-byte call below gets past that check and fails with "not_connected".
  EXPECT_EQ(offline.call_raw("set_avatar_image", Bytes(kLimit + 1)).error(), "avatar_too_large");
  EXPECT_EQ(driver().call_raw("set_avatar_image", Bytes(kLimit + 1)).error(), "avatar_too_large");
  EXPECT_EQ(server_->requests().size(), 0u);
  EXPECT_EQ(driver().call_route("set_avatar_image", "{}").error(), "bad_request");
  EXPECT_EQ(offline.call_raw("set_avatar_image", Bytes(3)).error(), "not_connected");
  auto exact = driver().call_raw("set_avatar_image", Bytes(kLimit, 1));
  EXPECT_TRUE(exact.ok) << exact.error();
  auto empty = driver().call_raw("set_avatar_image", Bytes());
  // One request for the picture at the limit and one for the empty one; the refused calls above
  // added none.
  EXPECT_EQ(server_->requests().size(), 2u);  // sent; the server judges it
  (void)empty;
}

TEST_F(ProfileCommands, PickedPicturesAreRegularFilesReadWithinTheLimit) {
  // Exit status 1 with no output stands for a cancelled dialog, which answers null and not an
  // error.
  zenity_->answer("", 1);
  EXPECT_EQ(driver().call("pick_avatar").json(), "null");
  EXPECT_EQ(zenity_->arguments().back(), "--file-filter=PNG, JPEG | *.png *.jpg *.jpeg");

  // A plain open of a FIFO for reading blocks until a writer comes, and none does here; /dev/zero
  // never reaches an end. Both must be refused by file type, or the command could hang.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.png").c_str(), 0600), 0);
  { std::ofstream(dir_ / "big.png") << std::string(kLimit + 1, 'b'); }
  { std::ofstream(dir_ / "ok.png") << "picture"; }
  struct Case {
    fs::path path;
    std::string error;  // empty: uploaded
  };
  const Case cases[] = {
      {dir_ / "fifo.png", "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir_ / "big.png", "avatar_too_large"},
      {dir_ / "missing.png", "No such file or directory"},
      {dir_ / "ok.png", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // The path is answered with a line end after it, which must not become part of the file name,
    // or ok.png would not be found.
    zenity_->answer(c.path.string() + "\n", 0);
    auto reply = driver().call("pick_avatar");
    if (c.error.empty()) {
      ASSERT_TRUE(reply.ok) << reply.error();
    } else {
      // A missing pick is no file for the dialog either: null.
      if (c.path == dir_ / "missing.png") EXPECT_EQ(reply.json(), "null");
      else EXPECT_EQ(reply.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace vor::testing
