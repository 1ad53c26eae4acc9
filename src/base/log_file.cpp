/*
 * Turns an entry into one stamped line and adds it to the end of a file. append_log applies the
 * size limit first, then opens the file, builds the line through log_line and hands it to the
 * kernel in a single write. log_line calls escape_log_text unless the caller says the text is
 * already escaped.
 */
#include "base/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/debug_text.h"
#include "base/utf8.h"

namespace vor {

// The UTF-8 repair runs first, so escape_controls gets valid text.
std::string escape_log_text(std::string_view text) { return escape_controls(to_valid_utf8(text)); }

std::string log_line(LogStamp stamp, std::chrono::system_clock::time_point time, std::string_view text,
                     LogText form) {
  std::string line;
  switch (stamp) {
    case LogStamp::UnixMillis: line = std::to_string(unix_millis(time)); break;
    case LogStamp::UnixSeconds: line = std::to_string(unix_seconds(time)); break;
    case LogStamp::UtcDateTime: line = utc_date_time(time); break;
  }
  line += ' ';
  line += form == LogText::Escape ? escape_log_text(text) : std::string(text);
  line += '\n';
  return line;
}

Result<void> append_log(const std::filesystem::path& path, LogLimit limit, LogStamp stamp, std::string_view text,
                        LogText form) {
  struct stat info;
  // The check is strict and comes before the new line: with a limit of 16 a file of 16 bytes is
  // kept and then grows past it. When stat fails, as for a missing file, the step is skipped.
  if (limit.kind != LogLimit::Kind::None && ::stat(path.c_str(), &info) == 0 &&
      static_cast<std::uint64_t>(info.st_size) > limit.bytes) {
    // Another writer may have done it first; either way the file is small again.
    if (limit.kind == LogLimit::Kind::RemoveAbove) {
      ::unlink(path.c_str());
    } else {
      const std::filesystem::path older = path.string() + ".1";
      ::rename(path.c_str(), older.c_str());
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error("cannot open log " + path.string(), std::strerror(errno)));
  const std::string line = log_line(stamp, std::chrono::system_clock::now(), text, form);
  ssize_t wrote;
  do {
    wrote = ::write(fd, line.data(), line.size());
  } while (wrote < 0 && errno == EINTR);
  // close may change errno, so the value is saved first.
  const int write_error = errno;
  ::close(fd);
  if (wrote < 0) return std::unexpected(Error("cannot write log " + path.string(), std::strerror(write_error)));
  if (static_cast<std::size_t>(wrote) != line.size()) return std::unexpected(Error("short write to log " + path.string()));
  return {};
}

}  // namespace vor
