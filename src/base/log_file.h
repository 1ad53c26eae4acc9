// Append-only text logs. Every line is one write(2) to a file opened with
// O_APPEND, so lines from several threads or processes never interleave, and
// the file holds no state in memory: each call opens, appends and closes.
// The entry's text is made safe first: control characters and backslashes
// are escaped, invalid UTF-8 becomes U+FFFD, so one entry is one line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vor {

// How large a log may grow, checked before each line is added.
struct LogLimit {
  enum class Kind { None, RemoveAbove, RotateAbove };
  Kind kind = Kind::None;
  std::uint64_t bytes = 0;

  static LogLimit none() { return {}; }
  // Above this size the file is deleted, and the line starts a new one.
  static LogLimit remove_above(std::uint64_t bytes) { return {Kind::RemoveAbove, bytes}; }
  // Above this size the file becomes "{name}.1" (replacing an older one).
  static LogLimit rotate_above(std::uint64_t bytes) { return {Kind::RotateAbove, bytes}; }
};

// What starts each line.
enum class LogStamp {
  UnixMillis,   // "1700000000123"
  UnixSeconds,  // "1700000000"
  UtcDateTime,  // "2031-03-07 9:05:03.25 +00:00:00"
};

// Whether append_log escapes the text, or the caller already did (a text
// made of escape_log_text and debug_quote parts, which must not be escaped twice).
enum class LogText { Escape, AlreadyEscaped };

// "\n" as \n, \r, \t, \0, other control characters (and DEL) as \u{..},
// "\" as \\; invalid UTF-8 as U+FFFD.
std::string escape_log_text(std::string_view text);

// The line as written: stamp, one blank, the escaped text, a line feed.
std::string log_line(LogStamp stamp, std::chrono::system_clock::time_point time, std::string_view text,
                     LogText form = LogText::Escape);

// Appends one line (private file, created when missing). Callers that may
// not fail ignore the result.
Result<void> append_log(const std::filesystem::path& path, LogLimit limit, LogStamp stamp, std::string_view text,
                        LogText form = LogText::Escape);

}  // namespace vor
