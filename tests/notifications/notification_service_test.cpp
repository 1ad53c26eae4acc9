/*
 * Sends one notification per test through show() and compares the calls that a daemon wrote to its
 * log, or checks the error when there is no working service. The suites expect different results
 * from nearly the same input, so the service has to be set up to suit the suite that runs. The
 * exact comparison also needs a log that holds no calls from an earlier test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>
#include <string>

#include "platform/notifications/notifications.h"

namespace vor::notifications {
namespace {

// The daemon's log, one call a line, without the time stamps.
std::vector<std::string> daemon_calls() {
  // A file that cannot be opened yields no lines, so a daemon that logged nothing shows up as an
  // empty list.
  std::ifstream in(std::getenv("VOR_NOTIFY_CALLS"));
  std::vector<std::string> calls;
  // Drops the text up to the first space. A line without a space stays whole, because npos + 1
  // wraps to 0.
  for (std::string line; std::getline(in, line);) calls.push_back(line.substr(line.find(' ') + 1));
  return calls;
}

// show() must run in this process for sender-pid to match.
const std::string kPid = std::to_string(getpid());

TEST(NotificationService_markup, SendsNameEntryIconAndSound) {
  ASSERT_TRUE(show({"Ann", "Tea <now> & later", true}));
  EXPECT_THAT(daemon_calls(),
              testing::ElementsAre("GetServerInformation", "GetCapabilities",
                                   "Notify \"Vorlith\" 0 \"com.vorlith.app\" \"Ann\" \"Tea &lt;now&gt; &amp; later\" [] "
                                   "{\"sound-name\": \"message-new-instant\", \"desktop-entry\": \"com.vorlith.app\", "
                                   "\"sender-pid\": " + kPid + "} -1"));
}

TEST(NotificationService_plain, SendsTheBodyAsIsAndSuppressesTheSound) {
  ASSERT_TRUE(show({"Ann", "Tea <now> & later", false}));
  EXPECT_THAT(daemon_calls(),
              testing::ElementsAre("GetServerInformation", "GetCapabilities",
                                   "Notify \"Vorlith\" 0 \"com.vorlith.app\" \"Ann\" \"Tea <now> & later\" [] "
                                   "{\"desktop-entry\": \"com.vorlith.app\", \"suppress-sound\": True, "
                                   "\"sender-pid\": " + kPid + "} -1"));
}

// The wording of the detail belongs to the service, so the test asks just that it is there and not
// empty.
TEST(NotificationService_none, GivesTheServicesError) {
  auto shown = show({"Ann", "Tea", false});
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().code(), "notification service");
  ASSERT_TRUE(shown.error().detail());
  EXPECT_FALSE(shown.error().detail()->empty());
}

}  // namespace
}  // namespace vor::notifications
