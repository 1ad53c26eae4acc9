/*
 * Checks the text of log lines, the size limits and appending from several threads. The text tests
 * call escape_log_text and log_line directly with fixed input. The file tests share a fixture that
 * gives each test its own temporary folder; they call append_log there and read the files back.
 */
#include "base/log_file.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/file_io.h"

namespace vor {
namespace {

namespace fs = std::filesystem;

// "{digits} {rest}\n" and nothing else.
bool is_stamped(const std::string& line, const std::string& rest) {
  const std::size_t blank = line.find(' ');
  if (blank == 0 || blank == std::string::npos) return false;
  // The first non-digit must be the blank itself. For "17a 5" it is at 2 while the blank is at 3,
  // so the line is refused.
  if (line.find_first_not_of("0123456789") != blank) return false;
  return line.substr(blank + 1) == rest;
}

TEST(LogText, EscapesWhatCouldBreakALine) {
  // The explicit length 4 keeps the zero byte, at which a plain C string would end.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, \xC3\xA9", "plain text, \xC3\xA9"},
      {"a\nforged 0 line", "a\\nforged 0 line"},
      {"\r\t", "\\r\\t"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"\x7f", "\\u{7f}"},
      {std::string("nul\0", 4), "nul\\0"},
      {"back\\slash", "back\\\\slash"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(escape_log_text(text), expected) << text;
}

TEST(LogText, Stamps) {
  using namespace std::chrono;
  // The 250 ms are the last three digits in UnixMillis, are dropped in UnixSeconds and print as
  // .25 in the date.
  const auto time = time_point_cast<system_clock::duration>(sys_days{2031y / 3 / 7} + 9h + 5min + 3s + 250ms);
  EXPECT_EQ(log_line(LogStamp::UnixMillis, time, "shown"), "1930640703250 shown\n");
  EXPECT_EQ(log_line(LogStamp::UnixSeconds, time, "x"), "1930640703 x\n");
  EXPECT_EQ(log_line(LogStamp::UtcDateTime, time, "0.1.0 check: up to date"),
            "2031-03-07 9:05:03.25 +00:00:00 0.1.0 check: up to date\n");
}

class LogFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's real name over the six X's, so it needs a writable string, and
    // folder_ can be set only afterwards.
    std::string pattern = (fs::temp_directory_path() / "vor-logs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  static std::string content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path folder_;
};

TEST_F(LogFolder, SizePolicies) {
  const fs::path log = folder_ / "notify.log";
  // Sixteen bytes are exactly the limit used below. The first append takes the file past it, so
  // the second one deletes the file before writing.
  const std::string at_limit(16, 'x');
  ASSERT_TRUE(write_file(log, at_limit));
  ASSERT_TRUE(append_log(log, LogLimit::remove_above(16), LogStamp::UnixSeconds, "kept"));
  EXPECT_EQ(content(log).substr(0, 16), at_limit);  // exactly at the limit: not removed
  ASSERT_TRUE(append_log(log, LogLimit::remove_above(16), LogStamp::UnixSeconds, "fresh"));
  EXPECT_TRUE(is_stamped(content(log), "fresh\n")) << content(log);

  const fs::path update = folder_ / "update.log";
  ASSERT_TRUE(write_file(folder_ / "update.log.1", "older"));
  // 17 bytes, one over the limit: this file takes the ".1" name and replaces "older".
  ASSERT_TRUE(write_file(update, at_limit + "y"));
  ASSERT_TRUE(append_log(update, LogLimit::rotate_above(16), LogStamp::UtcDateTime, "first of the new"));
  EXPECT_EQ(content(folder_ / "update.log.1"), at_limit + "y");
  const std::string rotated = content(update);
  // The first line feed is also the last byte, so the new file holds a single line.
  EXPECT_EQ(rotated.find('\n'), rotated.size() - 1);
  EXPECT_TRUE(rotated.ends_with(" +00:00:00 first of the new\n")) << rotated;

  const fs::path enroll = folder_ / "enroll.log";
  ASSERT_TRUE(write_file(enroll, std::string(100000, 'z')));
  ASSERT_TRUE(append_log(enroll, LogLimit::none(), LogStamp::UnixSeconds, "more"));
  EXPECT_GT(fs::file_size(enroll), 100000u);
}

TEST_F(LogFolder, LinesFromManyThreadsStayWhole) {
  const fs::path log = folder_ / "call.log";
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // The result may be dropped here, because a failed append shows up as a missing entry in
        // the count at the end.
        static_cast<void>(append_log(log, LogLimit::none(), LogStamp::UnixMillis,
                                     "thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(200, '.')));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(content(log));
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    // Without a blank, npos + 1 wraps to 0 and is_stamped then refuses the line.
    const std::size_t text = line.find(' ') + 1;
    ASSERT_TRUE(is_stamped(line, line.substr(text))) << line;
    ASSERT_TRUE(line.ends_with(std::string(200, '.'))) << line;
    seen.insert(line.substr(text));
  }
  // Thread and line number make each text different, so 4 * 300 = 1200 entries in the set mean
  // that no line was lost.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(LogFolder, DoesNotFollowALinkInPlaceOfTheLog) {
  const fs::path target = folder_ / "elsewhere";
  ASSERT_TRUE(write_file(target, "keep"));
  fs::create_symlink(target, folder_ / "notify.log");
  EXPECT_FALSE(append_log(folder_ / "notify.log", LogLimit::none(), LogStamp::UnixMillis, "x"));
  EXPECT_EQ(content(target), "keep");
}

}  // namespace
}  // namespace vor
