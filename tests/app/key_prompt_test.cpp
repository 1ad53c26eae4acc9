// The security-key prompt with the real dispatcher's `key_pin` and
// `key_cancel`: a ceremony's PIN request on a worker thread, answered as the
// page answers it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "app/key_prompt.h"
#include "command_driver.h"

namespace vor::app {
namespace {

using namespace std::chrono_literals;

// Checks how a PIN request blocked on a worker thread is released from the test's thread: by a
// PIN, a null PIN, a cancel, a newer request or its own time limit. Both sides meet in the
// driver's key dialog, which holds the pending request under a mutex and the cancelled and running
// flags as atomics. A request has to be announced before it can be answered, so the helper waits
// for its event first. The last test checks that two backends sharing the dialog exclude each
// other.
class KeyPromptTest : public ::testing::Test {
 protected:
  App& app() { return driver_.dispatcher().app(); }
  // A PIN request of a ceremony, on its own thread, once its "key-pin" is out.
  std::future<std::optional<std::string>> ask_for_pin(std::chrono::milliseconds wait = kPinWait) {
    // Counted before the request starts, so the wait below ends on this request's event and not on
    // an earlier one.
    const std::size_t before = driver_.events_named("key-pin").size();
    auto prompt = std::make_shared<AppKeyPrompt>(app(), CeremonyWindow::App, wait);
    // The lambda's copy of the pointer keeps the prompt alive after this function returns. Without
    // launch::async the call could be deferred until get() and would never announce itself.
    auto asked = std::async(std::launch::async, [prompt] { return prompt->request_key_pin({}); });
    EXPECT_TRUE(driver_.recorder().wait_for("key-pin", before + 1, 5s));
    return asked;
  }
  bool pending() {
    // The ceremony's thread changes this field too, hence the lock.
    std::lock_guard lock(driver_.key_dialog().mutex);
    return driver_.key_dialog().pending.has_value();
  }

  test::CommandDriver driver_;
};

TEST_F(KeyPromptTest, ThePinTypedReachesTheCeremony) {
  auto asked = ask_for_pin();
  EXPECT_TRUE(driver_.call("key_pin", R"({"pin":"1234"})").ok);
  EXPECT_EQ(asked.get(), "1234");
  EXPECT_FALSE(pending());
  EXPECT_FALSE(driver_.key_dialog().cancelled.load());
}

TEST_F(KeyPromptTest, NullPinCancelAndTimeOutGiveNoPin) {
  auto with_null = ask_for_pin();
  EXPECT_TRUE(driver_.call("key_pin", R"({"pin":null})").ok);
  EXPECT_EQ(with_null.get(), std::nullopt);
  // A null PIN ends only the request; key_cancel below also marks the ceremony as cancelled.
  EXPECT_FALSE(driver_.key_dialog().cancelled.load());

  auto cancelled = ask_for_pin();
  EXPECT_TRUE(driver_.call("key_cancel").ok);
  EXPECT_EQ(cancelled.get(), std::nullopt);
  EXPECT_TRUE(driver_.key_dialog().cancelled.load());

  auto unanswered = ask_for_pin(200ms);
  EXPECT_EQ(unanswered.get(), std::nullopt);
  EXPECT_FALSE(pending());
}

TEST_F(KeyPromptTest, ANewerRequestEndsTheOlderOne) {
  auto older = ask_for_pin();
  auto newer = ask_for_pin();
  // Checked with a limit, so an older request left waiting fails here quickly and does not block
  // get().
  EXPECT_EQ(older.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(older.get(), std::nullopt);
  EXPECT_TRUE(driver_.call("key_pin", R"({"pin":"9999"})").ok);
  EXPECT_EQ(newer.get(), "9999");
}

TEST_F(KeyPromptTest, AnswersWithNothingPendingChangeNothing) {
  EXPECT_EQ(driver_.call("key_pin", R"({"pin":"1234"})").json(), "null");
  EXPECT_FALSE(driver_.key_dialog().cancelled.load());
  EXPECT_EQ(driver_.call("key_cancel").json(), "null");
  // The flag is set even with no request waiting.
  EXPECT_TRUE(driver_.key_dialog().cancelled.load());
  // A PIN of the wrong type is refused and leaves the request waiting.
  auto asked = ask_for_pin();
  for (const char* bad : {R"({"pin":1234})", R"({"pin":true})", R"({"pin":["1"]})"})
    EXPECT_FALSE(driver_.call("key_pin", bad).ok) << bad;
  EXPECT_TRUE(pending());
  // Only the type is checked at this point: "ok" has no digits and still reaches the ceremony.
  driver_.call("key_pin", R"({"pin":"ok"})");
  EXPECT_EQ(asked.get(), "ok");
}

// A backend whose ceremony waits until the test lets it end.
class HeldBackend : public webauthn::SecurityKeyBackend {
 public:
  explicit HeldBackend(std::shared_future<void> release) : release_(std::move(release)) {}
  Result<webauthn::Json> make_credential(const webauthn::Json&) override {
    // Blocks the calling thread, so the ceremony counts as running until the promise is fulfilled.
    release_.wait();
    return webauthn::Json::object();
  }
  Result<webauthn::Json> get_assertion(const webauthn::Json&) override { return webauthn::Json::object(); }

 private:
  std::shared_future<void> release_;
};

TEST_F(KeyPromptTest, OneCeremonyAtATime) {
  std::promise<void> release;
  auto first = one_ceremony_at_a_time(driver_.key_dialog(), std::make_unique<HeldBackend>(release.get_future().share()));
  // This future has no shared state and must not be waited on, so the test calls only
  // get_assertion on the second backend.
  auto second = one_ceremony_at_a_time(driver_.key_dialog(), std::make_unique<HeldBackend>(std::shared_future<void>()));
  driver_.key_dialog().cancelled.store(true);
  auto running = std::async(std::launch::async, [&] { return first->make_credential({}); });
  while (!driver_.key_dialog().ceremony_running.load()) std::this_thread::sleep_for(1ms);
  // Cleared when the ceremony began, not when its backend was made.
  EXPECT_FALSE(driver_.key_dialog().cancelled.load());

  // Refused at once, not queued behind the held ceremony.
  auto busy = second->get_assertion({});
  ASSERT_FALSE(busy);
  ASSERT_NE(busy.error().key_error(), nullptr);
  EXPECT_EQ(busy.error().key_error()->code, "key_busy");

  release.set_value();
  // Waits for the first ceremony to finish, after which the same second backend is let through.
  EXPECT_TRUE(running.get());
  EXPECT_TRUE(second->get_assertion({}));
}

}  // namespace
}  // namespace vor::app
