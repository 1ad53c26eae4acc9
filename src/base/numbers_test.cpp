/*
 * Tests three groups of number helpers: arithmetic and conversions that give no value instead of
 * wrapping, random buffers, and Unix times with their UTC text. The tests call the functions
 * directly and keep no state between them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/checked.h"
#include "base/clock.h"
#include "base/random.h"

namespace vor {
namespace {

constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();

TEST(Checked, ArithmeticAtTheEdges) {
  EXPECT_EQ(checked_add<std::uint64_t>(kU64Max - 1, 1), kU64Max);
  EXPECT_EQ(checked_add<std::uint64_t>(kU64Max, 1), std::nullopt);
  EXPECT_EQ(checked_sub<std::uint64_t>(0, 1), std::nullopt);
  // 2^32 * 2^32 is 2^64, one more than kU64Max.
  EXPECT_EQ(checked_mul<std::uint64_t>(std::uint64_t{1} << 32, std::uint64_t{1} << 32), std::nullopt);
  EXPECT_EQ(checked_add<std::int64_t>(kI64Max, 1), std::nullopt);
  EXPECT_EQ(checked_sub<std::int64_t>(kI64Min, 1), std::nullopt);
  EXPECT_EQ(checked_sub<std::int64_t>(kI64Min + 1, 1), kI64Min);
  // The negated minimum would be 2^63, one more than kI64Max.
  EXPECT_EQ(checked_mul<std::int64_t>(kI64Min, -1), std::nullopt);
}

TEST(Checked, ConversionsNeverWrap) {
  EXPECT_EQ(to_u64(-1), std::nullopt);
  EXPECT_EQ(to_u64(kI64Max), static_cast<std::uint64_t>(kI64Max));
  EXPECT_EQ(to_i64(static_cast<std::uint64_t>(kI64Max)), kI64Max);
  EXPECT_EQ(to_i64(static_cast<std::uint64_t>(kI64Max) + 1), std::nullopt);
  EXPECT_EQ(checked_cast<std::uint32_t>(std::uint64_t{4294967296}), std::nullopt);
  EXPECT_EQ(checked_cast<std::uint8_t>(-1), std::nullopt);
}

TEST(Random, FillsLargeBuffersAcrossShortReads) {
  // One getrandom call gives at most 32 MiB - 1 bytes: the tail needs more calls.
  auto bytes = random_bytes((std::size_t{32} << 20) + 16);
  ASSERT_TRUE(bytes);
  // These 16 bytes lie past the first 32 MiB. The buffer starts out as zeros, so a tail that was
  // never filled would compare equal.
  EXPECT_NE(Bytes(bytes->end() - 16, bytes->end()), Bytes(16, 0));
  EXPECT_NE(*random_bytes(16), *random_bytes(16));
  EXPECT_TRUE(random_bytes(0)->empty());
}

TEST(Clock, UnixTimesAndUtcText) {
  using namespace std::chrono;
  const sys_time<nanoseconds> time = sys_days{2031y / 3 / 7} + 9h + 5min + 3s + 250ms;
  const auto point = time_point_cast<system_clock::duration>(time);
  EXPECT_EQ(unix_seconds(point), 1930640703);
  EXPECT_EQ(unix_millis(point), 1930640703250);
  EXPECT_EQ(utc_date_time(point), "2031-03-07 9:05:03.25 +00:00:00");
  // The fraction keeps one digit even when it is zero, while .250 above loses its trailing zero.
  EXPECT_EQ(utc_date_time(system_clock::time_point{}), "1970-01-01 0:00:00.0 +00:00:00");
  EXPECT_EQ(utc_date_time(system_clock::time_point{} + 23h + 59min + 59s + 123456789ns),
            "1970-01-01 23:59:59.123456789 +00:00:00");
  // A time before 1970 gives 0, not a negative number.
  EXPECT_EQ(unix_millis(system_clock::time_point{} - 1s), 0);
  EXPECT_GT(unix_millis_now(), 1700000000000);
}

}  // namespace
}  // namespace vor
