// Enrollment links from outside: which are accepted, kept and announced.
#include <gtest/gtest.h>

#include "app/deep_link.h"
#include "command_driver.h"

namespace vor::app {
namespace {

using Texts = std::vector<std::string>;

TEST(DeepLink, OnlyOneArgumentWithTheSchemeInAnyCase) {
  struct Case {
    Texts argv;
    std::optional<std::string> link;
  } cases[] = {
      {{"vorlith", "vorlith://enroll/vre1.x"}, "vorlith://enroll/vre1.x"},
      {{"vorlith", "VorLith://enroll/vre1.X"}, "vorlith://enroll/vre1.X"},
      {{"vorlith", "vorlith:x"}, "vorlith:x"},
      {{"vorlith", "vorlith://enroll/vre1.x", "--other"}, std::nullopt},
      {{"vorlith"}, std::nullopt},
      {{"vorlith", "https://vorlith/"}, std::nullopt},
      {{"vorlith", "vorlit"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    EXPECT_EQ(deep_link_argument(c.argv), c.link);
  }
}

TEST(DeepLink, TheFirstEnrollmentLinkShorterThan4096BytesIsTaken) {
  // Prefix and filler come to 4095 bytes, the longest link taken; one more "a" makes 4096 and is
  // refused.
  const std::string at_limit = std::string(kEnrollLinkPrefix) + std::string(4095 - kEnrollLinkPrefix.size(), 'a');
  const std::string too_long = at_limit + "a";
  EXPECT_EQ(accepted_enrollment_link(Texts{at_limit}), at_limit);
  EXPECT_EQ(accepted_enrollment_link(Texts{too_long}), std::nullopt);
  EXPECT_EQ(accepted_enrollment_link(Texts{"vorlith://other", "vorlith://enroll/b", "vorlith://enroll/c"}),
            "vorlith://enroll/b");
  // A link that is too long is passed over and the search goes on to the next.
  EXPECT_EQ(accepted_enrollment_link(Texts{too_long, "vorlith://enroll/short"}), "vorlith://enroll/short");
  // Here the prefix is compared exactly; the lower-casing happens in deep_link_argument.
  EXPECT_EQ(accepted_enrollment_link(Texts{"VORLITH://enroll/x", ""}), std::nullopt);
}

TEST(DeepLink, AnAcceptedLinkIsKeptOnceAndAnnounced) {
  test::CommandDriver driver;
  App& app = driver.dispatcher().app();
  handle_enroll_link(app, Texts{"vorlith://other"});
  EXPECT_TRUE(driver.recorder().events().empty());
  handle_enroll_link(app, Texts{"vorlith://enroll/first"});
  handle_enroll_link(app, Texts{"vorlith://enroll/second"});
  const auto events = driver.events_named("enroll-link");
  // The first link announced nothing; the two enrollment links each did, and the later one
  // replaced the earlier as the link kept.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload, R"("vorlith://enroll/second")");
  EXPECT_EQ(events[1].target, EventTarget::AppWindows);
  EXPECT_EQ(driver.call("opened_link").json(), R"("vorlith://enroll/second")");
  // Reading the link takes it, so a second read finds none.
  EXPECT_EQ(driver.call("opened_link").json(), "null");
}

}  // namespace
}  // namespace vor::app
