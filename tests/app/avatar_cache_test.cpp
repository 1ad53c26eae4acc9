/*
 * Drives AvatarCache directly through insert, find, clear and bytes_held, with ten-byte budgets
 * small enough that a single insert can force an eviction or a refusal.
 */
#include "app/profile_commands.h"

#include <gtest/gtest.h>

namespace vor::app {
namespace {

TEST(AvatarCache, DropsTheLeastRecentlyUsedToStayWithinItsBudget) {
  AvatarCache cache(10);
  cache.insert("u", "1", Bytes(4, 1));
  cache.insert("u", "2", Bytes(4, 2));
  ASSERT_TRUE(cache.find("u", "1"));  // now the most recent
  // Held bytes would be 4 + 4 + 4 = 12 against a budget of 10, so one entry has to go; the find
  // above makes that "2", not the older "1".
  cache.insert("v", "1", Bytes(4, 3));
  EXPECT_TRUE(cache.find("u", "1"));
  EXPECT_FALSE(cache.find("u", "2"));
  EXPECT_EQ(cache.find("v", "1"), Bytes(4, 3));
  EXPECT_EQ(cache.bytes_held(), 8u);
}

TEST(AvatarCache, ReplacesUnderTheSameKeyAndKeepsNothingLargerThanItsBudget) {
  AvatarCache cache(10);
  cache.insert("u", "1", Bytes(6, 1));
  cache.insert("u", "1", Bytes(3, 2));
  EXPECT_EQ(cache.find("u", "1"), Bytes(3, 2));
  EXPECT_EQ(cache.bytes_held(), 3u);
  cache.insert("big", "1", Bytes(11, 0));
  EXPECT_FALSE(cache.find("big", "1"));
  EXPECT_EQ(cache.bytes_held(), 3u);
  // The key is the pair exactly as given.
  EXPECT_FALSE(cache.find("u", "1 "));
  cache.clear();
  EXPECT_FALSE(cache.find("u", "1"));
  EXPECT_EQ(cache.bytes_held(), 0u);
}

}  // namespace
}  // namespace vor::app
