/*
 * Checks the launcher text and the functions that put it on disk, using real files and processes.
 * The first tests compare the quoting and the entry text directly, then hand the entry to
 * desktop-file-validate, which has to be installed. The Registration tests point XDG_DATA_HOME at
 * a fresh temporary folder, so data files land there and not among the user's own, and run a shell
 * script in place of xdg-mime. The environment belongs to the whole process, so these tests must
 * not run in parallel threads.
 */
#include "platform/desktop_entry/desktop_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/byte_order.h"
#include "base/file_io.h"

namespace vor::platform {
namespace {

namespace fs = std::filesystem;

// The expected texts are raw strings, so their backslashes are literal. Two layers of escaping add
// up: quoting puts a backslash before each special character, and escaping the value as an entry
// string doubles every backslash. A dollar sign thus gets two in front, and one backslash becomes
// four. A percent sign is doubled because a single one starts a field code.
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
  // A line break would end the Exec line early, so such a path gives no quoted text at all.
  EXPECT_FALSE(quote_exec_argument("/a\nb"));
}

TEST(DesktopEntry, TheEntryOpensVorlithLinks) {
  auto text = desktop_entry_text("/opt/v/vorlith");
  ASSERT_TRUE(text);
  // The newlines on both sides make the search match a whole line; %u has to stand outside the
  // quotes to be replaced by the link.
  EXPECT_NE(text->find("\nExec=\"/opt/v/vorlith\" %u\n"), std::string::npos);
  EXPECT_NE(text->find("\nMimeType=x-scheme-handler/vorlith;\n"), std::string::npos);
  EXPECT_NE(text->find("\nStartupWMClass=Vorlith\n"), std::string::npos);
  EXPECT_EQ(text->find("NoDisplay"), std::string::npos);
  EXPECT_NE(text->find("\nIcon=com.vorlith.app\n"), std::string::npos);
  EXPECT_NE(text->find("\nCategories=Network;InstantMessaging;\n"), std::string::npos);
}

// The launcher as the desktop's own checker reads it, for plain and awkward
// program paths.
TEST(DesktopEntry, TheEntryPassesDesktopFileValidate) {
  // mkdtemp replaces the X characters in place, so it needs a writable string, which then names
  // the folder.
  std::string pattern = (fs::temp_directory_path() / "vor-validate-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  for (const char* path : {"/usr/bin/vorlith", "/opt/my apps/v$o\\r`l\"ith", "/100%/vorlith"}) {
    const fs::path file = fs::path(pattern) / "com.vorlith.app.desktop";
    // The temporary stream closes at the end of this statement, so the full text is on disk before
    // the checker opens it.
    std::ofstream(file) << *desktop_entry_text(path);
    // popen passes on standard output only, so standard error is folded in to show up in the
    // failure message.
    const std::string command = "desktop-file-validate " + file.string() + " 2>&1";
    FILE* run = ::popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string output;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, run)) output.append(buffer, n);
    EXPECT_EQ(::pclose(run), 0) << path << ": " << output;
    // A warning can leave the exit status at 0, so any output counts as a failure too.
    EXPECT_EQ(output, "") << path;
  }
  fs::remove_all(pattern);
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vor-entry-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    root_ = pattern;
    // The value is copied because setenv may invalidate the pointer from getenv. None records that
    // the variable was not set, so that TearDown unsets it again instead of leaving it empty.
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
  // The script must have finished when this returns, since its log is read right after. echo joins
  // the arguments with spaces into the one line compared below.
  ASSERT_TRUE(register_url_scheme("/opt/v/vorlith", script("echo \"$@\" > " + log.string()).string()));
  std::ifstream args(log);
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "default com.vorlith.app.desktop x-scheme-handler/vorlith");
  EXPECT_TRUE(fs::exists(root_ / "data/applications/com.vorlith.app.desktop"));
}

TEST_F(Registration, StartAtLoginWritesTheAutostartEntryOnceAndRemovesIt) {
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  const fs::path entry = root_ / "config/autostart/com.vorlith.app.desktop";
  ASSERT_TRUE(apply_start_at_login(true, "/opt/v/vorlith"));
  std::stringstream text;
  text << std::ifstream(entry).rdbuf();
  EXPECT_EQ(text.str(), *desktop_entry_text("/opt/v/vorlith"));

  // The same text is not written again.
  fs::last_write_time(entry, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The time is read back because the file system may store it more coarsely than it was set.
  const auto before = fs::last_write_time(entry);
  ASSERT_TRUE(apply_start_at_login(true, "/opt/v/vorlith"));
  EXPECT_EQ(fs::last_write_time(entry), before);
  // Another program path changes the Exec line, so the entry differs and has to be written anew.
  ASSERT_TRUE(apply_start_at_login(true, "/opt/w/vorlith"));
  EXPECT_NE(fs::last_write_time(entry), before);

  ASSERT_TRUE(apply_start_at_login(false, "/opt/w/vorlith"));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(apply_start_at_login(false, "/opt/w/vorlith"));  // already gone

  // A folder that can't be made is the caller's error text.
  std::ofstream(root_ / "config-file") << "x";
  ::setenv("XDG_CONFIG_HOME", (root_ / "config-file").c_str(), 1);
  // XDG_CONFIG_HOME now names a plain file, so no autostart folder can be made below it.
  auto failed = apply_start_at_login(true, "/opt/v/vorlith");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("writing the autostart entry"), std::string::npos);
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(Registration, FailuresOfXdgMimeAreReported) {
  auto failed = register_url_scheme("/opt/v/vorlith", script("exit 3").string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), (root_ / "xdg-mime").string() + " exited with status 3");
  // A program that can't be started must fail as well, not only one that exits with an error.
  auto missing = register_url_scheme("/opt/v/vorlith", (root_ / "absent").string());
  ASSERT_FALSE(missing);
}

// Every size the theme knows, each a PNG of its size, and the SVG they were
// drawn from; a second start writes nothing again.
TEST_F(Registration, InstallsTheIconInTheUsersTheme) {
  ASSERT_TRUE(register_url_scheme("/opt/v/vorlith", script("exit 0").string()));
  const fs::path theme = root_ / "data/icons/hicolor";
  for (std::uint32_t size : {16u, 22u, 24u, 32u, 48u, 64u, 128u, 256u, 512u}) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    auto png = read_file(theme / folder / "apps/com.vorlith.app.png");
    ASSERT_TRUE(png && *png) << folder;
    const Bytes& bytes = **png;
    // A PNG starts with 8 signature bytes, then the header chunk's 4-byte length and 4-byte type,
    // so the width lies at offset 16 and the height at 20. The loads below read up to byte 23.
    ASSERT_GT(bytes.size(), 24u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    EXPECT_EQ(load_be32(bytes.data() + 16), size) << folder;
    EXPECT_EQ(load_be32(bytes.data() + 20), size) << folder;
  }
  auto svg = read_file(theme / "scalable/apps/com.vorlith.app.svg");
  auto source = read_file(fs::path(VOR_SOURCE_DIR) / "assets/com.vorlith.app.svg");
  ASSERT_TRUE(svg && *svg && source && *source);
  EXPECT_EQ(**svg, **source);

  const fs::path large = theme / "512x512/apps/com.vorlith.app.png";
  // With the time set an hour back, a rewrite would show even where file times are coarse.
  fs::last_write_time(large, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto before = fs::last_write_time(large);
  ASSERT_TRUE(install_icons());
  EXPECT_EQ(fs::last_write_time(large), before);
}

}  // namespace
}  // namespace vor::platform
