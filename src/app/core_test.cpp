/*
 * Checks the codes given for Core's empty slots, how a running transfer and an install shut each
 * other out, where a log prefix is cut, and what the default device name is.
 */
#include "app/core.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "base/error.h"

namespace vor::app {
namespace {

TEST(Core, EmptySlotsGiveTheirCodes) {
  Core core;
  EXPECT_EQ(core_connection(core).error().to_string(), "not_connected");
  EXPECT_EQ(core_session(core).error().to_string(), "not_signed_in");
}

TEST(TransferGuard, CountsEachTransferOnEveryPathOut) {
  Core core;
  {
    auto first = TransferGuard::start(core);
    auto second = TransferGuard::start(core);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(core.transfers_running.load(), 2u);
    auto moved = std::move(*first);  // a moved-from guard counts nothing
    EXPECT_EQ(core.transfers_running.load(), 2u);
  }
  EXPECT_EQ(core.transfers_running.load(), 0u);
}

TEST(TransferGuard, AnInstallAndATransferExcludeEachOther) {
  Core core;
  {
    auto transfer = TransferGuard::start(core);
    ASSERT_TRUE(transfer);
    EXPECT_EQ(begin_install(core).error().to_string(), "update_busy");
  }
  // The block above has closed, so its guard has given up its count and the install may begin.
  ASSERT_TRUE(begin_install(core));
  EXPECT_EQ(TransferGuard::start(core).error().to_string(), "update_busy");
  // A refused start must not leave a count behind.
  EXPECT_EQ(core.transfers_running.load(), 0u);
  end_install(core);
  EXPECT_TRUE(TransferGuard::start(core));
}

TEST(LogPrefix, CutsAtEightBytesOnACharacterStart) {
  EXPECT_EQ(log_prefix("0123456789ab"), "01234567");
  EXPECT_EQ(log_prefix("abc"), "abc");
  EXPECT_EQ(log_prefix(""), "");
  EXPECT_EQ(log_prefix("abcdef\xC3\xA9z"), "abcdef\xC3\xA9");  // é is bytes 7 and 8
  EXPECT_EQ(log_prefix("abcdefg\xC3\xA9"), "abcdefg");          // é is bytes 8 and 9
  // The three-byte character starts at byte 8, so a cut after eight bytes would split it; the
  // prefix falls back to seven.
  EXPECT_EQ(log_prefix("abcdefg\xE2\x82\xAC"), "abcdefg");
  EXPECT_EQ(log_prefix("abcdefgh\xE2\x82\xAC"), "abcdefgh");
}

TEST(DefaultDeviceName, IsTheHostName) {
  char name[256] = {};
  // gethostname need not terminate a name it cuts short; the zeroed last byte, kept out of its
  // reach, does.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(default_device_name(), name);
}

}  // namespace
}  // namespace vor::app
