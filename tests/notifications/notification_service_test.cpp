#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/notifications/notifications.h"

namespace vor::notifications {
namespace {

std::string daemon_calls() {
  std::ifstream in(std::getenv("VOR_NOTIFY_CALLS"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(NotificationService_markup, SendsNameEntryIconAndSound) {
  ASSERT_TRUE(show({"Ann", "Tea <now> & later", true}));
  const std::string calls = daemon_calls();
  EXPECT_NE(calls.find("Notify \"Vorlith\" 0 \"com.vorlith.app\" \"Ann\" \"Tea &lt;now&gt; &amp; later\""),
            std::string::npos) << calls;
  EXPECT_NE(calls.find("\"desktop-entry\": <\"com.vorlith.app\">"), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"sound-name\": <\"message-new-instant\">"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("suppress-sound"), std::string::npos) << calls;
}

TEST(NotificationService_plain, SendsTheBodyAsIsAndSuppressesTheSound) {
  ASSERT_TRUE(show({"Ann", "Tea <now> & later", false}));
  const std::string calls = daemon_calls();
  EXPECT_NE(calls.find("\"Ann\" \"Tea <now> & later\""), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"suppress-sound\": <true>"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("sound-name"), std::string::npos) << calls;
}

TEST(NotificationService_none, GivesTheServicesError) {
  auto shown = show({"Ann", "Tea", false});
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().code(), "notification service");
  ASSERT_TRUE(shown.error().detail());
  EXPECT_FALSE(shown.error().detail()->empty());
}

}  // namespace
}  // namespace vor::notifications
