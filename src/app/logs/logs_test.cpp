/*
 * Runs the log append functions against real files in a temporary folder and reads the result back
 * line by line. Each case builds a TempProfile, lets one append function write into it, then
 * checks how many lines there are and what stamp and text they hold. The cases cover cutting,
 * escaping, replacement of bad bytes and the size limits.
 */
#include "app/logs/logs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <unistd.h>
#include <string>
#include <vector>

#include "base/file_io.h"

namespace vor::app {
namespace {

namespace fs = std::filesystem;

// A stamp of `digits` decimal digits.
bool is_stamp(std::string_view text, std::size_t digits) {
  // all_of is true for an empty text, so the length comparison is what turns an empty stamp away.
  return text.size() == digits && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

struct TempProfile {
  // The process id keeps test processes that run at the same time apart. Within one process the
  // path is the same each time, so two profiles must not be alive together: the second would
  // delete the files of the first.
  fs::path dir = fs::temp_directory_path() / ("vor-app-logs-" + std::to_string(getpid()));
  TempProfile() {
    // Leftovers of a process that had the same id and ended without the destructor would otherwise
    // add lines to the counts.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~TempProfile() { fs::remove_all(dir); }
  std::vector<std::string> lines(std::string_view name) const {
    std::ifstream in(dir / name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void fill(std::string_view name, std::uintmax_t size) const {
    // Opening the stream this way empties an existing file first, so the size is exact. No line
    // break is written.
    std::ofstream(dir / name) << std::string(size, 'x');
  }
};

TEST(CallLog, VersionThenTheTextCutTo2000CharactersOnOneLine) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The second case has 2001 characters in 2003 bytes and keeps 2000 characters in 2001 bytes,
  // which shows that the cut counts characters and doesn't split one. The case with a NUL needs
  // its length of 3, or the string would end at "a".
  const std::vector<Case> cases{
      {std::string(2500, 'a'), std::string(2000, 'a')},
      {std::string(1999, 'a') + "éé", std::string(1999, 'a') + "é"},
      {"ice\r\nfailed", "ice\\r\\nfailed"},
      {std::string("a\0b", 3), "a\\0b"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    TempProfile profile;
    append_call_log(profile.dir, c.text);
    const auto lines = profile.lines(kCallLogName);
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = " " VOR_VERSION " ";
    const auto at = lines[0].find(prefix);
    ASSERT_NE(at, std::string::npos) << lines[0];
    EXPECT_TRUE(is_stamp(lines[0].substr(0, at), 13)) << lines[0];
    EXPECT_EQ(lines[0].substr(at + prefix.size()), c.written);
  }
}

// Each log is removed before a line once it is above its limit, not at it.
TEST(AppLogs, RemovedOnlyAboveTheirLimits) {
  struct Case {
    std::string_view name;
    std::uint64_t limit;
    void (*append)(const fs::path&, std::string_view);
    std::size_t stamp_digits;
  };
  const std::vector<Case> cases{
      {kNotifyLogName, 65536, append_notify_log, 13},
      {kCallLogName, 262144, append_call_log, 13},
      {kSecurityKeyLogName, 262144, append_security_key_log, 10},
  };
  for (const Case& c : cases) {
    TempProfile profile;
    profile.fill(c.name, c.limit);
    c.append(profile.dir, "kept");
    // The file was filled exactly to the limit, so it can only be larger now if the old content
    // stayed and the line was added to it.
    EXPECT_GT(fs::file_size(profile.dir / c.name), c.limit) << c.name;

    // One byte more, such as 65537 for the notify log, and the old content has to be gone: the new
    // line is then the only one.
    profile.fill(c.name, c.limit + 1);
    c.append(profile.dir, "fresh");
    const auto lines = profile.lines(c.name);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(is_stamp(lines[0].substr(0, lines[0].find(' ')), c.stamp_digits)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" fresh")) << lines[0];
  }
}

TEST(NotifyLog, EscapesLineBreaksSoNoLineCanBeForged) {
  TempProfile profile;
  // The part after the line break looks like an entry with its own 13-digit stamp. Escaped, it
  // stays inside the first line.
  append_notify_log(profile.dir, "not shown: x\n1700000000000 shown");
  const auto lines = profile.lines(kNotifyLogName);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" not shown: x\\n1700000000000 shown")) << lines[0];
}

}  // namespace
}  // namespace vor::app
