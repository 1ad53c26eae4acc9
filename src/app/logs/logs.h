// The application's three diagnostic logs in the profile directory. Writing
// them never fails visibly: a line that can't be written is lost. Texts are
// escaped by the log writer, so a caller's text can't forge a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vor::app {

inline constexpr std::string_view kNotifyLogName = "notify.log";
inline constexpr std::string_view kCallLogName = "call.log";
inline constexpr std::string_view kSecurityKeyLogName = "security-key.log";
inline constexpr std::uint64_t kNotifyLogLimit = 65536;
inline constexpr std::uint64_t kCallLogLimit = 262144;
inline constexpr std::uint64_t kSecurityKeyLogLimit = 262144;
// Longer call-log texts (from the call page) are cut to this many characters.
inline constexpr std::size_t kCallLogTextLimit = 2000;

// Milliseconds stamp, the text.
void append_notify_log(const std::filesystem::path& profile, std::string_view text);
// Milliseconds stamp, the program's version, the text cut to 2000 characters.
void append_call_log(const std::filesystem::path& profile, std::string_view text);
// Seconds stamp, the text.
void append_security_key_log(const std::filesystem::path& profile, std::string_view text);

}  // namespace vor::app
