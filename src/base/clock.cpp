/*
 * Turns system clock times into whole milliseconds or seconds since 1970, and into a UTC text with
 * a fraction of up to nine digits.
 */
#include "base/clock.h"

#include <algorithm>
#include <cstdio>

namespace vor {

std::int64_t unix_millis(std::chrono::system_clock::time_point time) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Times before 1970 give 0, so callers never see a negative count.
  return std::max<std::int64_t>(millis, 0);
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return std::max<std::int64_t>(seconds, 0);
}

std::int64_t unix_millis_now() { return unix_millis(std::chrono::system_clock::now()); }
std::int64_t unix_seconds_now() { return unix_seconds(std::chrono::system_clock::now()); }

std::string utc_date_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto nanos = time_point_cast<nanoseconds>(time);
  // Rounds down even before 1970, so the time of day taken from the difference is never negative.
  const auto day = floor<days>(nanos);
  const year_month_day date(day);
  const hh_mm_ss clock(nanos - day);
  char fraction[16];
  // Padded to nine digits to keep leading zeros, then trimmed at the end: 50 ms is "050000000" and
  // becomes "05", while a whole second keeps a single "0".
  std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(clock.subseconds().count()));
  std::string digits(fraction);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %lld:%02lld:%02lld.%s +00:00:00", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(clock.hours().count()), static_cast<long long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()), digits.c_str());
  return text;
}

}  // namespace vor
