#include "platform/desktop_entry/desktop_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <zlib.h>

#include "base/byte_order.h"

namespace vor::platform {
namespace {

namespace fs = std::filesystem;

TEST(DesktopEntry, ExecArgumentsAreQuotedByTheEntryRules) {
  struct Case {
    const char* path;
    const char* quoted;
  } cases[] = {
      {"/usr/bin/vorlith", R"("/usr/bin/vorlith")"},
      {"/opt/my apps/vorlith", R"("/opt/my apps/vorlith")"},
      {"/a\"b`c$d", R"("/a\\"b\\`c\\$d")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%/v", R"("/100%%/v")"},
  };
  for (const auto& c : cases) EXPECT_EQ(*quote_exec_argument(c.path), c.quoted) << c.path;
  EXPECT_FALSE(quote_exec_argument("/a\nb"));
}

TEST(DesktopEntry, TheEntryOpensVorlithLinks) {
  auto text = desktop_entry_text("/opt/v/vorlith");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nExec=\"/opt/v/vorlith\" %u\n"), std::string::npos);
  EXPECT_NE(text->find("\nMimeType=x-scheme-handler/vorlith;\n"), std::string::npos);
  EXPECT_NE(text->find("\nStartupWMClass=Vorlith\n"), std::string::npos);
  EXPECT_NE(text->find("\nNoDisplay=true\n"), std::string::npos);
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vor-entry-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    root_ = pattern;
    old_ = std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  void TearDown() override {
    if (old_) {
      ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    fs::remove_all(root_);
  }
  // A stand-in for xdg-mime that records its arguments and exits as told.
  fs::path script(std::string_view body) {
    const fs::path path = root_ / "xdg-mime";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  fs::path root_;
  std::optional<std::string> old_;
};

TEST_F(Registration, WritesTheEntryAndMakesItTheHandler) {
  const fs::path log = root_ / "args";
  ASSERT_TRUE(register_url_scheme("/opt/v/vorlith", script("echo \"$@\" > " + log.string()).string()));
  std::ifstream args(log);
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "default com.vorlith.app.desktop x-scheme-handler/vorlith");
  EXPECT_TRUE(fs::exists(root_ / "data/applications/com.vorlith.app.desktop"));
}

TEST_F(Registration, FailuresOfXdgMimeAreReported) {
  auto failed = register_url_scheme("/opt/v/vorlith", script("exit 3").string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), (root_ / "xdg-mime").string() + " exited with status 3");
  auto missing = register_url_scheme("/opt/v/vorlith", (root_ / "absent").string());
  ASSERT_FALSE(missing);
}

TEST(NotificationIcon, IsA128PixelRgbaPng) {
  const Bytes png = notification_icon_png();
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(Bytes(png.begin(), png.begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  EXPECT_EQ(load_be32(png.data() + 16), 128u);
  EXPECT_EQ(load_be32(png.data() + 20), 128u);
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 6);
  // The header's checksum holds.
  EXPECT_EQ(load_be32(png.data() + 29), static_cast<std::uint32_t>(::crc32(0, png.data() + 12, 17)));
  EXPECT_EQ(std::string(png.end() - 8, png.end() - 4), "IEND");
}

}  // namespace
}  // namespace vor::platform
