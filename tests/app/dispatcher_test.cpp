// Dispatch rules: names, argument reading and its errors, kinds and threads,
// the two roads, failures of handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "command_driver.h"

namespace vor::app {
namespace {

using test::CommandDriver;

// Thread ids left behind by the echo handlers and compared with the caller's by the thread test.
// They are atomic because the stores come from other threads than the one that reads. Both
// call_fullscreen and send_message overwrite quick_thread, so a test must read it before it makes
// its next call.
std::atomic<std::thread::id> quick_thread;
std::atomic<std::thread::id> work_thread;

// Handlers that answer what they were given, so argument reading shows.
void register_echo_handlers(Dispatcher& d) {
  // An async command has two stages: this outer lambda reads the arguments and returns the
  // blocking work, which runs later on another thread. Each stage records its own thread.
  d.handle_async("send_message", [](CommandContext& c) -> Result<BlockingWork> {
    quick_thread = std::this_thread::get_id();
    std::string body = c.args.text("body");
    auto expires = c.args.optional_number("expiresIn");
    // Body and expires are captured by value, so the work needs nothing from the context reference
    // once the outer lambda has returned.
    return [body, expires]() -> Result<Answer> {
      work_thread = std::this_thread::get_id();
      // The optional is tested for presence, not for its value: expiresIn 0 gives "hi",0 while an
      // absent or null one gives "hi",none.
      return Answer::json(json::to_text(body) + "," + (expires ? std::to_string(*expires) : "none"));
    };
  });
  d.handle("call_fullscreen", [](CommandContext& c) -> Result<Answer> {
    quick_thread = std::this_thread::get_id();
    return Answer::of(c.args.optional_boolean("on"));
  });
  d.handle("create_conversation", [](CommandContext& c) -> Result<Answer> {
    return Answer::of(c.args.text_list("members"));
  });
  d.handle("setup_owner", [](CommandContext& c) -> Result<Answer> { return Answer::of(c.args.owner("owner").email); });
  // Echoes the name header as received, still percent-encoded, with the body's size, so one string
  // shows that both arrived.
  d.handle("stage_clipboard", [](CommandContext& c) -> Result<Answer> {
    return Answer::of(c.args.name_header() + ":" + std::to_string(c.args.body().size()));
  });
  d.handle("avatar", [](CommandContext& c) -> Result<Answer> { return Answer::bytes(to_bytes(c.args.text("user"))); });
  // Throws instead of returning an error, to show that an exception ends as an ordinary error
  // reply.
  d.handle("call_log", [](CommandContext&) -> Result<Answer> { throw std::runtime_error("boom"); });
  d.handle("notify", [](CommandContext&) -> Result<Answer> {
    // The added context "sending" must not appear in the reply; only the code and the message do.
    return fail(Error(ApiError{400, "invalid_code", std::nullopt, "too late"}).context("sending"));
  });
}

TEST(Dispatcher, UnknownNamesAreNotDispatched) {
  CommandDriver driver(&register_echo_handlers);
  // Near misses of real names: wrong case, a trailing space, nothing at all, a hyphen for the
  // underscore, and a plugin-style name. Matching is exact, with no trimming or folding.
  for (const char* name : {"App_info", "app_info ", "", "send-message", "plugin:event|listen"}) {
    CommandCall call{name, "main", CommandCall::Route::Binding, std::string(), ""};
    EXPECT_FALSE(driver.try_call(call)) << name;
  }
  // A known command without a registered handler is dispatched all the same and answers with an
  // error of its own, unlike the names above.
  EXPECT_EQ(driver.call("me").error(), "command not built yet: me");
}

TEST(Dispatcher, ArgumentsAreCheckedBeforeTheCommandRuns) {
  CommandDriver driver(&register_echo_handlers);
  const std::string send = "invalid argument `expiresIn` of command `send_message`: ";
  // Columns count from 1 and point at the last character read. In the -1 case the text up to the
  // colon after expiresIn takes 44 characters, so the number ends at column 46; 4294967296 has ten
  // digits and ends at 54. A duplicate field is reported at the end of its second key, and a
  // top-level sequence at column 0. Errors of the whole object name no argument. The handler never
  // reads conversation, so its missing field error shows that declared arguments are checked apart
  // from what a handler asks for.
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    // The JSON text of the answer when ok is true, otherwise the whole error text.
    std::string answer;
  } cases[] = {
      {"send_message", R"({"conversation":"c","body":"hi"})", true, R"("hi",none)"},
      {"send_message", R"({"conversation":"c","body":"hi","expiresIn":null})", true, R"("hi",none)"},
      {"send_message", R"({"conversation":"c","body":"hi","expiresIn":0})", true, R"("hi",0)"},
      {"send_message", R"({"conversation":"c","body":"hi","expiresIn":4294967295})", true, R"("hi",4294967295)"},
      {"send_message", R"({"conversation":"c","body":"hi","expiresIn":-1})", false,
       send + "invalid value: integer `-1`, expected u32 at line 1 column 46"},
      {"send_message", R"({"conversation":"c","body":"hi","expiresIn":4294967296})", false,
       send + "invalid value: integer `4294967296`, expected u32 at line 1 column 54"},
      {"send_message", R"({"conversation":"c","body":"hi","expiresIn":1.5})", false,
       send + "invalid type: floating point `1.5`, expected u32 at line 1 column 47"},
      {"send_message", R"({"conversation":"c","body":"hi","expiresIn":"5"})", false,
       send + "invalid type: string \"5\", expected u32 at line 1 column 47"},
      {"send_message", R"({"conversation":"c"})", false,
       "invalid argument `body` of command `send_message`: missing field `body`"},
      {"send_message", R"({"conversation":"c","body":null})", false,
       "invalid argument `body` of command `send_message`: invalid type: null, expected a string at line 1 column 31"},
      {"send_message", R"({"conversation":"c","body":5})", false,
       "invalid argument `body` of command `send_message`: invalid type: integer `5`, expected a string at line 1 "
       "column 28"},
      {"send_message", "", false, "invalid argument `conversation` of command `send_message`: missing field `conversation`"},
      {"send_message", R"(["c","hi"])", false,
       "invalid arguments of command `send_message`: invalid type: sequence, expected a map at line 1 column 0"},
      {"send_message", R"({"conversation":"c","body":"a","body":"b"})", false,
       "invalid arguments of command `send_message`: duplicate field `body` at line 1 column 37"},
      {"send_message", R"({"conversation":"c","body":"a","x":1,"x":2})", false,
       "invalid arguments of command `send_message`: duplicate field `x` at line 1 column 40"},
      {"send_message", R"({"conversation":"c","body":"a","unknown":{"deep":[1]}})", true, R"("a",none)"},
      {"send_message", R"({"conversation":"c","body":"a"} x)", false,
       "invalid arguments of command `send_message`: trailing characters at line 1 column 33"},
      {"call_fullscreen", "null", true, "null"},
      {"call_fullscreen", "", true, "null"},
      {"call_fullscreen", R"({"on":true})", true, "true"},
      {"call_fullscreen", R"({"on":"yes"})", false,
       "invalid argument `on` of command `call_fullscreen`: invalid type: string \"yes\", expected a boolean at line 1 "
       "column 11"},
      {"create_conversation", R"({"kind":"channel","name":"n","topic":"","members":["a","b"]})", true, R"(["a","b"])"},
      {"create_conversation", R"({"kind":"channel","name":"n","topic":"","members":["a",1]})", false,
       "invalid argument `members` of command `create_conversation`: invalid type: integer `1`, expected a string at "
       "line 1 column 56"},
      {"setup_owner", R"({"owner":["D","u","e@x","p","en"]})", true, R"("e@x")"},
      {"setup_owner", R"({"owner":["D","u","e@x","p"]})", false,
       "invalid argument `owner` of command `setup_owner`: invalid length 4, expected struct Owner with 6 elements at "
       "line 1 column 28"},
  };
  for (const auto& c : cases) {
    // Names the command and its arguments in a failure, since all cases share the two expectations
    // below.
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto reply = driver.call(c.command, c.args);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.value, c.answer);
  }
}

TEST(Dispatcher, SyncRunsOnTheCallersThreadAsyncWorkOnThePools) {
  CommandDriver driver(&register_echo_handlers);
  // ASSERT, because without a successful call the recorded id would be empty or left from an
  // earlier test.
  ASSERT_TRUE(driver.call("call_fullscreen").ok);
  EXPECT_EQ(quick_thread.load(), std::this_thread::get_id());
  ASSERT_TRUE(driver.call("send_message", R"({"conversation":"c","body":"x"})").ok);
  EXPECT_NE(quick_thread.load(), std::this_thread::get_id());
  EXPECT_NE(work_thread.load(), std::this_thread::get_id());
  // Reading the arguments and doing the work are on different threads, so slow work does not hold
  // up the thread that reads.
  EXPECT_NE(work_thread.load(), quick_thread.load());
}

TEST(Dispatcher, RawBodiesAndByteAnswersTravelOnTheByteRouteOnly) {
  CommandDriver driver(&register_echo_handlers);
  // Five bytes of value 1, hence the 5 after the name; %20 comes back undecoded.
  EXPECT_EQ(driver.call_raw("stage_clipboard", Bytes(5, 1), "a%20b.png").value, R"("a%20b.png:5")");
  // A command that takes a raw body refuses JSON arguments on either route, and the next but one
  // line shows the reverse: a JSON command refuses a raw body.
  EXPECT_EQ(driver.call("stage_clipboard", "{}").error(), "bad_request");
  EXPECT_EQ(driver.call_route("stage_clipboard", "{}").error(), "bad_request");
  EXPECT_EQ(driver.call_raw("setup_owner", Bytes(5, 1)).error(), "bad_request");

  auto bytes = driver.call_route("avatar", R"({"user":"u1","at":"t"})");
  ASSERT_TRUE(bytes.ok) << bytes.error();
  EXPECT_TRUE(bytes.is_bytes);
  EXPECT_EQ(bytes.bytes, to_bytes("u1"));
  // The same call that just succeeded on the byte route fails here, because this route cannot
  // carry a byte answer.
  EXPECT_EQ(driver.call("avatar", R"({"user":"u1","at":"t"})").error(), "bad_request");
  // JSON commands may also be called on the byte route.
  EXPECT_EQ(driver.call_route("call_fullscreen", R"({"on":false})").value, "false");
}

TEST(Dispatcher, HandlerFailuresBecomeTheirOneText) {
  CommandDriver driver(&register_echo_handlers);
  // The arguments must be valid in both calls, or the argument check would answer before the
  // handler could fail.
  EXPECT_EQ(driver.call("call_log", R"({"line":"x"})").error(), "task panicked: boom");
  // Code and message are joined by the unit separator 0x1F. The escape ends at the t because that
  // is no hex digit; a message starting with a to f or a digit would need the literal split.
  EXPECT_EQ(driver.call("notify", R"({"title":"t","body":"b","sound":true})").error(), "invalid_code\x1Ftoo late");
}

}  // namespace
}  // namespace vor::app
