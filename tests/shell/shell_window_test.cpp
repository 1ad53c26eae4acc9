// The shell under Xvfb with the real page: windows, the channel, the grant
// check, events and permissions.
#include "shell_fixture.h"

namespace vor::testing {
namespace {

using json::Document;

// A value as text, so that comparisons read plainly: strings bare, the rest as JSON.
std::string text(const Document& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

TEST_F(ShellFixture, MainWindowIsTheAppOriginWithItsBinding) {
  std::cerr << text(eval("main", "location.href")) << "\n";
  Document page = eval("main", "({origin: location.origin, secure: isSecureContext, post: typeof vorlithPost})");
  std::cerr << page.dump() << "\n";
  EXPECT_EQ(text(page["origin"]), "https://app.vorlith.invalid");
  EXPECT_EQ(text(page["secure"]), "true");
  EXPECT_EQ(text(page["post"]), "function");
  Document answer = call("main", "app_info");
  ASSERT_EQ(text(answer["ok"]), "true") << answer.dump();
  EXPECT_EQ(text(answer["v"]["window"]), "main");
}

}  // namespace
}  // namespace vor::testing
