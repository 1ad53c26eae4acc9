/*
 * Appends lines to the profile's diagnostic logs, each with its own size limit and time stamp.
 * Results of the writes are discarded, so callers can't learn of a failure.
 */
#include "app/logs/logs.h"

#include <string>

#include "base/log_file.h"
#include "base/text.h"

namespace vor::app {

void append_notify_log(const std::filesystem::path& profile, std::string_view text) {
  (void)append_log(profile / kNotifyLogName, LogLimit::remove_above(kNotifyLogLimit), LogStamp::UnixMillis, text);
}

void append_call_log(const std::filesystem::path& profile, std::string_view text) {
  std::string line(VOR_VERSION);
  line += ' ';
  // Only the text is cut: version and space come on top of the 2000 characters.
  line += first_chars(text, kCallLogTextLimit);
  (void)append_log(profile / kCallLogName, LogLimit::remove_above(kCallLogLimit), LogStamp::UnixMillis, line);
}

void append_security_key_log(const std::filesystem::path& profile, std::string_view text) {
  (void)append_log(profile / kSecurityKeyLogName, LogLimit::remove_above(kSecurityKeyLogLimit),
                   LogStamp::UnixSeconds, text);
}

}  // namespace vor::app
