// Wall-clock time as the program records it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vor {

// Milliseconds and whole seconds since 1970-01-01 00:00 UTC; 0 when the
// clock stands before 1970.
std::int64_t unix_millis_now();
std::int64_t unix_seconds_now();
std::int64_t unix_millis(std::chrono::system_clock::time_point time);
std::int64_t unix_seconds(std::chrono::system_clock::time_point time);

// "2031-03-07 9:05:03.25 +00:00:00": the hour without a leading zero, the
// fraction of the second without trailing zeros ("0" when none).
std::string utc_date_time(std::chrono::system_clock::time_point time);

}  // namespace vor
