// The members of the server's session description as the commands read
// them, from the answer's text: number forms a JSON writer may choose.
#include <gtest/gtest.h>

#include "app/shared_commands.h"

namespace vor::app {
namespace {

TEST(SessionMembers, OnlyWholeNumbersFromZeroUpCount) {
  struct Case {
    const char* text;
    std::uint64_t expected;  // 7: absent
  };
  const Case cases[] = {
      {"0", 0},
      {"15", 15},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 7},
      {"-5", 7},
      {"2.5", 7},
      {"1e3", 7},
      {"15.0", 7},
      {"\"15\"", 7},
      {"null", 7},
      {"true", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto document = json::Document::parse(std::string(R"({"sessions":{"idle_lock_minutes":)") + c.text + "}}");
    EXPECT_EQ(unsigned_member_or(document, "sessions", "idle_lock_minutes", 7), c.expected);
  }
  for (const char* text : {R"({"sessions":null})", R"({"sessions":"x"})", "[]", "null", R"({})"}) {
    SCOPED_TRACE(text);
    const auto document = json::Document::parse(text);
    EXPECT_EQ(unsigned_member_or(document, "sessions", "idle_lock_minutes", 7), 7u);
    EXPECT_TRUE(boolean_member_or(document, "sessions", "flag", true));
    EXPECT_FALSE(text_member(document, "sessions", "name"));
  }
}

}  // namespace
}  // namespace vor::app
