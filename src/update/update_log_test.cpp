/*
 * Tests the update log and the leftover cleanup on real files in a temporary folder. The log test
 * writes entries through the public call and reads both generations back, so its steps build on
 * each other and their order matters. The cleanup test fills a folder with removable names and
 * near misses, then compares everything that is left.
 */
#include "update/update_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "base/file_io.h"
#include "update/test_folder.h"

namespace vor::update {
namespace {

namespace fs = std::filesystem;

TEST(UpdateLog, LinesAndRotation) {
  TestFolder folder;
  const fs::path state = folder.path() / "update-state.json";
  // The line break must come out as a backslash and an "n", or a policy text could add a line of
  // its own to the log.
  rotate_update_log(state, "0.2.40", "check: up to date, policy user\nforged");
  // Already escaped text must pass unchanged: the backslash before the inner quote is not doubled.
  rotate_update_log(state, "0.2.40", R"(installs at None, last failure Some("a\"b"))", LogText::AlreadyEscaped);
  const std::string log = text_of(folder.path() / "update.log");
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}-\d\d-\d\d \d{1,2}:\d\d:\d\d\.\d{1,9} \+00:00:00 0\.2\.40 )"
                                               R"(check: up to date, policy user\\nforged\n)"
                                               R"(.* 0\.2\.40 installs at None, last failure Some\("a\\"b"\)\n)")))
      << log;

  // Exactly the limit stays; one byte more moves to update.log.1 (replacing it).
  ASSERT_TRUE(write_file(folder.path() / "update.log.1", std::string_view("old generation")));
  // 262144 bytes, exactly the limit and not above it.
  ASSERT_TRUE(write_file(folder.path() / "update.log", std::string(kUpdateLogLimit, 'x')));
  rotate_update_log(state, "0.2.40", "first");
  EXPECT_EQ(text_of(folder.path() / "update.log.1"), "old generation");
  EXPECT_TRUE(text_of(folder.path() / "update.log").ends_with(" 0.2.40 first\n"));
  // "first" has pushed the file over the limit, so this entry moves it away and starts a new one.
  rotate_update_log(state, "0.2.40", "second");
  const std::string older = text_of(folder.path() / "update.log.1");
  EXPECT_TRUE(older.starts_with(std::string(kUpdateLogLimit, 'x')) && older.ends_with(" first\n"));
  const std::string current = text_of(folder.path() / "update.log");
  EXPECT_TRUE(current.ends_with(" 0.2.40 second\n"));
  // One line break shows that the new file holds "second" alone.
  EXPECT_EQ(std::count(current.begin(), current.end(), '\n'), 1);

  // An unwritable place loses the entry and nothing else happens.
  rotate_update_log(folder.path() / "missing" / "update-state.json", "0.2.40", "lost");
  EXPECT_FALSE(fs::exists(folder.path() / "missing"));
}

TEST(UpdateLeftovers, RemovesOnlyTheLayoutsLeftovers) {
  TestFolder folder;
  const fs::path& app = folder.path();
  const auto touch = [&](const char* name) { ASSERT_TRUE(write_file(app / name, std::string_view("x"))); };
  // Only the two layout names with ".old" may go. ".OLD" differs in case, "notes" and
  // "vorlith.exe" are not in this layout, and ".update-1.2" is a file where a folder is needed.
  for (const char* name : {"vorlith", "vorlith.old", "LICENSES.txt.old", "notes.old", "vorlith.OLD", "vorlith.exe.old",
                           ".update-ok", ".update-1.2"})
    touch(name);
  // Not empty, so the removal has to be recursive.
  fs::create_directories(app / ".update-0.2.41" / "inner");
  touch(".update-0.2.41/vorlith");
  fs::create_directory(app / ".update-evil");
  fs::create_directory(app / ".update-0.2.42-x");
  fs::create_directory(app / "outside");
  touch("outside/kept");
  fs::create_directory_symlink(app / "outside", app / ".update-0.2.43");  // a link is not followed
  fs::create_directory(app / "LICENSES.txt.old.d");

  remove_update_leftovers(linux_layout(), app);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(app)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  // Directory order is not defined, so the names were sorted by bytes: dots, then capitals, then
  // small letters.
  EXPECT_EQ(left, (std::vector<std::string>{".update-0.2.42-x", ".update-0.2.43", ".update-1.2", ".update-evil",
                                            ".update-ok", "LICENSES.txt.old.d", "notes.old", "outside", "vorlith",
                                            "vorlith.OLD", "vorlith.exe.old"}));
  EXPECT_TRUE(fs::exists(app / "outside" / "kept"));
}

}  // namespace
}  // namespace vor::update
