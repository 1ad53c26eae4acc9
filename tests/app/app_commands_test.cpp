// The commands the dispatcher answers from Core: status, deep link, link
// inspection, updater and history status.
#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.h"
#include "base/clock.h"
#include "command_driver.h"
#include "profile/profile.h"
#include "tunnel/enrollment_link.h"

namespace vor::app {
namespace {

using test::CommandDriver;

// Builds a complete link in which only the expiry `x`, in Unix seconds, varies. The user "alice"
// and the server "Example" written here are the ones the inspection answers below expect.
std::string link_with_expiry(std::int64_t x) {
  const std::string json = R"({"v":1,"s":")" + encode_base64(Bytes(24, 0x5a)) + R"(","ca":")" + std::string(64, 'a') +
                           R"(","e":["vpn.example.org:51820"],"k":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
                           R"("p":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","q":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=",)"
                           R"("a":"10.77.0.2","g":"10.77.0.1","u":"alice","n":"Example","r":"enroll.example.org","x":)" +
                           std::to_string(x) + "}";
  // Two encodings are nested: binary fields inside the JSON use standard base64, while the JSON as
  // a whole is base64url, which has no "+" or "/" to trouble a URL.
  return std::string(tunnel::kEnrollmentLinkPrefix) + encode_base64url(as_bytes(json));
}

// Compared as exact text, so field order counts and absent values must appear as null. The version
// is spelled out here and in two more expectations below; all three change together.
constexpr const char* kNotEnrolled =
    R"({"version":"0.2.40","platform":"linux","enrolled":false,"status":null,"server_name":null,)"
    R"("server_host":null,"user":null,"device_name":null,"verification_code":null,"key_protection":null,)"
    R"("connected":false,"signed_in":false})";

TEST(AppInfo, ReportsNoDeviceBeforeEnrollmentAndForADamagedDeviceFile) {
  CommandDriver driver;
  EXPECT_EQ(driver.call("app_info").json(), kNotEnrolled);

  const auto profile = driver.folders().data() / "com.vorlith.app" / "profile";
  std::filesystem::create_directories(profile);
  // Written after the first call on the same driver: the broken file must give the same answer as
  // no file, not an error.
  std::ofstream(profile / "device.json") << "{not json";
  EXPECT_EQ(driver.call("app_info").json(), kNotEnrolled);
}

TEST(AppInfo, ReportsTheStoredDevice) {
  CommandDriver driver;
  DeviceState state;
  state.server_name = "Example";
  state.rp_id = "chat.example.org";
  state.user = "alice";
  state.device_name = "laptop";
  state.key_protection = "software";
  state.status = "pending";
  state.verification_code = "1234";
  // Must be the folder `app_info` reads. Stops the test on failure, since without the file the
  // answer would merely be that of a device not enrolled.
  ASSERT_TRUE(profile::save_device_state(state, driver.folders().data() / "com.vorlith.app" / "profile"));
  // `server_host` is filled from `rp_id`. An enrolled device still reports `connected` false,
  // because no connection was set in this test.
  EXPECT_EQ(driver.call("app_info").json(),
            R"({"version":"0.2.40","platform":"linux","enrolled":true,"status":"pending","server_name":"Example",)"
            R"("server_host":"chat.example.org","user":"alice","device_name":"laptop","verification_code":"1234",)"
            R"("key_protection":"software","connected":false,"signed_in":false})");
}

TEST(OpenedLink, AnswersTheKeptLinkOnce) {
  CommandDriver driver;
  EXPECT_EQ(driver.call("opened_link").json(), "null");
  driver.core().deep_link.set("vorlith://enroll/vre1.first");
  // Replaces the first link, which was never fetched: one link is kept, not a queue. Answering it
  // empties the place, so the last call gives null.
  driver.core().deep_link.set("vorlith://enroll/vre1.second");
  EXPECT_EQ(driver.call("opened_link").json(), R"("vorlith://enroll/vre1.second")");
  EXPECT_EQ(driver.call("opened_link").json(), "null");
}

TEST(InspectEnrollmentLink, AnswersValidityAndExpiryNeverAnError) {
  CommandDriver driver;
  // Read once for all cases. `now - 1` is already past, and an hour ahead leaves room for a slow
  // run. Zero and negative values mean no expiry: -5 lies in the past, yet gives `expired` false.
  const std::int64_t now = unix_seconds_now();
  const std::string invalid = R"({"valid":false,"server_name":null,"user":null,"expired":false})";
  struct Case {
    std::string link;
    std::string answer;
  } cases[] = {
      {"", invalid},
      {"vorlith://enroll/vre1.!!!", invalid},
      {link_with_expiry(now - 1), R"({"valid":true,"server_name":"Example","user":"alice","expired":true})"},
      {link_with_expiry(now + 3600), R"({"valid":true,"server_name":"Example","user":"alice","expired":false})"},
      {link_with_expiry(0), R"({"valid":true,"server_name":"Example","user":"alice","expired":false})"},
      {link_with_expiry(-5), R"({"valid":true,"server_name":"Example","user":"alice","expired":false})"},
      {"  " + link_with_expiry(0) + "\n", R"({"valid":true,"server_name":"Example","user":"alice","expired":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // The link is quoted by `json::to_text` because one case ends in a newline, which may not
    // stand raw in a JSON string. That case also shows that blanks around a link are ignored.
    auto reply = driver.call("inspect_enrollment_link", R"({"link":)" + json::to_text(c.link) + "}");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.json(), c.answer);
  }
  // A bad link is an answer, but a missing argument is an error of the call itself.
  EXPECT_EQ(driver.call("inspect_enrollment_link", "{}").error(),
            "invalid argument `link` of command `inspect_enrollment_link`: missing field `link`");
}

TEST(UpdateStatus, ABuildWithoutReleaseSettingsUpdatesByHand) {
  CommandDriver driver;
  EXPECT_EQ(driver.call("update_status").json(),
            R"({"supported":false,"installed":"0.2.40","policy":"","available":null,"status":"","error":null,)"
            R"("last_check":null,"auto_at":null})");
  // Both actions are refused with the same code, and the empty event list below shows that neither
  // announced anything before refusing.
  EXPECT_EQ(driver.call("update_check").error(), "update_unsupported");
  EXPECT_EQ(driver.call("update_install").error(), "update_unsupported");
  EXPECT_TRUE(driver.events_named("update").empty());
}

TEST(HistoryStatus, NullUntilAHistoryStepStoresOne) {
  CommandDriver driver;
  EXPECT_EQ(driver.call("history_status").json(), "null");
  // Set directly, so no history step runs here. The values are in field order: "ok" becomes
  // `state`, 0 `restored` and true `key_protects`.
  driver.core().history_status.set(HistoryStatus{"ok", 0, true});
  EXPECT_EQ(driver.call("history_status").json(), R"({"state":"ok","restored":0,"key_protects":true})");
}

}  // namespace
}  // namespace vor::app
