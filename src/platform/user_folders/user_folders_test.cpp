/*
 * Runs the folder lookups against environment variables pointed into a temporary directory, so a
 * developer's real folders stay out of it. The fixture creates the directory and redirects HOME.
 * Each test then changes further variables through the same Environment object, which undoes them
 * when the fixture is destroyed, after TearDown has deleted the tree. The environment belongs to
 * the whole process, so a test that called setenv directly would leak into the next one.
 */
#include "platform/user_folders/user_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vor::platform {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class Environment {
 public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    // An unset variable is kept as nullopt, apart from one set to an empty string, so the
    // destructor can restore either state exactly.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Environment() {
    // Newest first, because a name may be saved twice. When SetUp sets HOME and a test then unsets
    // it, the later entry holds the temporary path and the earlier one the real value, which has
    // to be written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class UserFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vor-folders-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so pattern holds the real folder name
    // afterwards.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    root_ = pattern;
    env_.set("HOME", root_.string());
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  Environment env_;
};

TEST_F(UserFolders, EmptyOrRelativeVariablesFallBackToTheHomeFolder) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("relative/data")}) {
    env_.set("XDG_DATA_HOME", value);
    env_.set("XDG_CONFIG_HOME", value);
    EXPECT_EQ(*profile_dir(), root_ / ".local/share/com.vorlith.app/profile");
    EXPECT_EQ(*webview_dir(), root_ / ".local/share/com.vorlith.app/webview");
    EXPECT_EQ(*app_config_dir(), root_ / ".config/com.vorlith.app");
  }
  env_.set("XDG_DATA_HOME", "/srv/data");
  env_.set("XDG_CONFIG_HOME", "/srv/config");
  EXPECT_EQ(*profile_dir(), fs::path("/srv/data/com.vorlith.app/profile"));
  EXPECT_EQ(*app_config_dir(), fs::path("/srv/config/com.vorlith.app"));
}

TEST_F(UserFolders, WithoutAHomeTheAccountsFolderIsUsed) {
  env_.set("HOME", std::nullopt);
  env_.set("XDG_DATA_HOME", std::nullopt);
  auto data = data_home();
  ASSERT_TRUE(data) << data.error().to_string();
  EXPECT_TRUE(data->is_absolute());
}

TEST_F(UserFolders, TheRuntimeFolderMustBePrivate) {
  const fs::path runtime = root_ / "run";
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  env_.set("XDG_RUNTIME_DIR", runtime.string());
  auto app = app_runtime_dir();
  ASSERT_TRUE(app) << app.error().to_string();
  EXPECT_EQ(*app, runtime / "com.vorlith.app");
  struct stat info{};
  // Also proves that the call created the folder, since the test made only its parent.
  ASSERT_EQ(::stat(app->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ::chmod(runtime.c_str(), 0755);
  EXPECT_EQ(runtime_home().error().to_string(), "refusing " + runtime.string() + ": its mode is 0755, not 0700");
  ::chmod(runtime.c_str(), 0700);

  const fs::path link = root_ / "link";
  // The target is back at 0700 by now, so the link itself is the one thing left to refuse.
  fs::create_directory_symlink(runtime, link);
  env_.set("XDG_RUNTIME_DIR", link.string());
  EXPECT_EQ(runtime_home().error().to_string(), "refusing " + link.string() + ": it is a symbolic link");

  // A private app folder inside a good runtime folder is checked as well.
  env_.set("XDG_RUNTIME_DIR", runtime.string());
  ::chmod((runtime / "com.vorlith.app").c_str(), 0750);
  EXPECT_FALSE(app_runtime_dir());
}

}  // namespace
}  // namespace vor::platform
