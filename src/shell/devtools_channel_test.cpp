/*
 * Runs the real channel over two pipes whose far ends the test holds, so it can read the exact
 * bytes of a command and answer in any order or in pieces. The handlers run on the channel's
 * reader thread and store what they get under mutex_, which the tests take to look at it. Closing
 * browser_out_ is how the browser "ends": the reader then sees the end of its stream. The last
 * test needs no pipe and checks the removal of postData on plain text.
 */
#include "shell/devtools_channel.h"

#include <future>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vor::shell {
namespace {

// The channel against a scripted browser: we play Chromium's ends of the pipes.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int commands[2], answers[2];
    ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
    // The channel gets the other two ends and closes them itself; the test closes just these.
    browser_in_ = commands[0];
    browser_out_ = answers[1];
    ChannelHandlers handlers;
    handlers.on_event = [this](json::Document event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event.dump());
    };
    handlers.on_oversized = [this](std::string head) {
      std::lock_guard lock(mutex_);
      heads_.push_back(std::move(head));
    };
    channel_ = std::make_unique<DevtoolsChannel>(commands[1], answers[0], std::move(handlers));
  }
  void TearDown() override {
    // Before the channel is destroyed: its destructor joins the reader, which would wait for ever
    // in read() while this end is open.
    if (browser_out_ >= 0) ::close(browser_out_);
    channel_.reset();
    if (browser_in_ >= 0) ::close(browser_in_);
  }
  void browser_writes(std::string_view text) {
    // Blocks while the pipe is full, until the reader has drained enough.
    ASSERT_EQ(::write(browser_out_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next command the channel sent, without its NUL.
  std::string browser_reads() {
    std::string text;
    char c;
    while (::read(browser_in_, &c, 1) == 1 && c != '\0') text.push_back(c);
    return text;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  int browser_in_ = -1, browser_out_ = -1;
  std::unique_ptr<DevtoolsChannel> channel_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> heads_;
};

TEST_F(ChannelTest, CompletesByIdAndPassesEventsInOrderAcrossSplitWrites) {
  // Set on the reader thread through references, so both futures are awaited before the test ends.
  std::promise<std::string> first, second;
  channel_->send("A.one", {{"x", 1}}, {}, [&](Result<json::Document> r) { first.set_value(r ? r->dump() : "error"); });
  channel_->send("B.two", json::Document::object(), "S1",
                 [&](Result<json::Document> r) { second.set_value(r ? "ok" : r.error().to_string()); });
  // Ids count from 1 in the order of sending, whether or not a completion waits.
  EXPECT_EQ(browser_reads(), R"({"id":1,"method":"A.one","params":{"x":1}})");
  EXPECT_EQ(browser_reads(), R"({"id":2,"method":"B.two","params":{},"sessionId":"S1"})");
  // Answers out of order, an event between, a message split across writes,
  // an answer to an id nobody waits for, and text that is not JSON.
  browser_writes(std::string(R"({"id":2,"error":{"code":-32000,"message":"No target"}})") + '\0');
  browser_writes(std::string("{\"method\":\"E.one\",\"params\":{}}") + '\0' + "{\"id\":1,\"res");
  browser_writes(std::string("ult\":{\"y\":2}}") + '\0' + "{\"id\":99,\"result\":{}}" + '\0' + "nonsense" + '\0');
  // An empty message: it does not parse, so it is dropped as "nonsense" was.
  browser_writes(std::string(1, '\0'));
  EXPECT_EQ(first.get_future().get(), R"({"y":2})");
  EXPECT_EQ(second.get_future().get(), "No target");
  // Sent before the answer to C.three: the reader takes messages in order, so once that call has
  // returned E.two is in events_ and nothing needs to sleep.
  browser_writes(std::string("{\"method\":\"E.two\",\"params\":{}}") + '\0');
  auto call = std::async([&] { return channel_->call("C.three", json::Document::object()); });
  EXPECT_EQ(browser_reads(), R"({"id":3,"method":"C.three","params":{}})");
  browser_writes(std::string("{\"id\":3,\"result\":{\"z\":3}}") + '\0');
  EXPECT_EQ(call.get()->dump(), R"({"z":3})");
  // The space inside the params shows that they go out as given, while the quote in the session
  // name is escaped.
  channel_->send_written("D.four", R"({"v":[1, "\""]})", "S\"2");
  EXPECT_EQ(browser_reads(), R"({"id":4,"method":"D.four","params":{"v":[1, "\""]},"sessionId":"S\"2"})");
  auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("E.one"), std::string::npos);
  EXPECT_NE(seen[1].find("E.two"), std::string::npos);
}

TEST_F(ChannelTest, DropsAnOversizedMessageKeepingItsHeadAndGoesOn) {
  std::string big = R"({"method":"Fetch.requestPaused","params":{"requestId":"job-7","request":{"postData":")";
  std::thread writer([&] {
    browser_writes(big);
    std::string chunk(1 << 20, 'a');
    // From 0 up to and including 128 MiB in steps of 1 MiB makes 129 chunks, one more than fits.
    for (std::size_t sent = 0; sent <= kMaxMessageBytes; sent += chunk.size()) browser_writes(chunk);
    browser_writes(std::string("\"}}}") + '\0' + R"({"method":"After.it","params":{}})" + '\0');
  });
  writer.join();
  // Up to 200 waits of 10 ms, so two seconds at most. The head was reported earlier on the same
  // thread, so it is there once After.it is.
  for (int i = 0; i < 200 && events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_NE(events()[0].find("After.it"), std::string::npos);
  // Taken only after the last events() call, which locks the same non-recursive mutex.
  std::lock_guard lock(mutex_);
  ASSERT_EQ(heads_.size(), 1u);
  EXPECT_EQ(heads_[0].size(), kOversizedHeadBytes);
  EXPECT_TRUE(heads_[0].starts_with(big));
}

TEST_F(ChannelTest, FailsWaitingCallsWhenTheBrowserGoes) {
  std::promise<std::string> done;
  channel_->send("A.one", json::Document::object(), {},
                 [&](Result<json::Document> r) { done.set_value(r ? "ok" : r.error().to_string()); });
  ::close(browser_out_);
  browser_out_ = -1;
  EXPECT_EQ(done.get_future().get(), "Chromium closed the channel");
  // The first failure was reported after closed_ was set, so this call is refused at once and does
  // not wait for its timeout.
  EXPECT_FALSE(channel_->call("B.two", json::Document::object()));
}

// Chromium gone without our reader having noticed yet: the write fails
// instead of the signal ending the program.
TEST_F(ChannelTest, WritingToABrowserThatIsGoneDoesNotEndTheProgram) {
  ::close(browser_in_);
  // Marked as closed so that TearDown does not close the number again.
  browser_in_ = -1;
  // No reader is left on the command pipe, so each write raises SIGPIPE; the second shows that the
  // first left none behind to end the program.
  channel_->send("A.one", json::Document::object());
  channel_->send("A.two", json::Document::object());
  ::close(browser_out_);
  browser_out_ = -1;
  EXPECT_FALSE(channel_->call("B.three", json::Document::object()));
}

TEST(LossyPostData, IsRemovedSoThatTheMessageReads) {
  // Chromium's text copy of a binary body holds lone surrogates.
  std::string message =
      R"({"method":"Fetch.requestPaused","params":{"request":{"url":"u\"postData\":\"x","postData":"\udc80\"\\",)"
      R"("postDataEntries":[{"bytes":"gA=="}]},"frameId":"F"}})";
  // The escaped key inside the url stays, the escapes in the value do not end it early, and
  // "postDataEntries" does not match because its name goes on where the key has a quote.
  EXPECT_EQ(without_lossy_post_data(message),
            R"({"method":"Fetch.requestPaused","params":{"request":{"url":"u\"postData\":\"x",)"
            R"("postDataEntries":[{"bytes":"gA=="}]},"frameId":"F"}})");
  // As the last member it has no comma after it, so the one before it is removed.
  EXPECT_EQ(without_lossy_post_data(R"({"a":{"b":1,"postData":"x"}})"), R"({"a":{"b":1}})");
}

}  // namespace
}  // namespace vor::shell
