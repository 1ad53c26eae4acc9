/*
 * Runs claim_single_instance and its server over a real Unix socket, in a new temporary folder for
 * each test. serve() makes the test the first instance; its handler appends to received_ under
 * mutex_ and signals arrived_, and received() waits on that before a test looks at what came in.
 * Tests of odd peers skip the client code: they bind instance.sock by hand to play a dead or
 * silent first instance, or send their own bytes with exchange_raw().
 */
#include "platform/single_instance/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/byte_order.h"
#include "base/bytes.h"

namespace vor::platform {
namespace {

namespace fs = std::filesystem;

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string. It creates the folder with mode 0700, as a private folder needs.
    std::string pattern = (fs::temp_directory_path() / "vor-instance-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Serves here, collecting what later starts hand over.
  std::unique_ptr<InstanceServer> serve() {
    // The handler keeps a pointer to the fixture, so the server must be gone before the fixture
    // is. Tests hold it in a local variable, which ends with the test body, before TearDown.
    auto decision = claim_single_instance(folder_, {{"vorlith"}, "/"}, [this](SecondLaunch launch) {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(launch));
      arrived_.notify_all();
    });
    EXPECT_TRUE(decision) << decision.error().to_string();
    EXPECT_TRUE(decision->server);
    return std::move(decision->server);
  }

  // Waits up to five seconds and then returns a copy of whatever is there, even if it is too
  // little, so that the caller's size check reports the failure instead of the test hanging.
  std::vector<SecondLaunch> received(std::size_t at_least) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return received_.size() >= at_least; });
    return received_;
  }

  // Sends raw bytes to the socket and gives what comes back.
  std::string exchange_raw(const Bytes& message) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (folder_ / "instance.sock").c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char answer[8] = {};
    const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
    ::close(fd);
    // An orderly close gives 0 and a reset connection gives -1. Both count as no answer, since a
    // server may close with part of the message still unread.
    return got > 0 ? std::string(answer, static_cast<std::size_t>(got)) : "";
  }

  // The claimed length is separate from the body, so a test can make the two disagree.
  // framed("argv", 4) is the bytes 0 0 0 4 and then the four letters.
  static Bytes framed(std::string_view body, std::uint32_t claimed) {
    std::uint8_t length[4];
    store_be32(length, claimed);
    Bytes out(length, length + 4);
    out.reserve(4 + body.size());
    for (char c : body) out.push_back(static_cast<std::uint8_t>(c));
    return out;
  }

  fs::path folder_;
  // Guards received_, which the handler fills while the test may be reading it.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<SecondLaunch> received_;
};

TEST_F(SingleInstance, ALaterStartHandsItsArgumentsToTheFirst) {
  auto server = serve();
  auto second = claim_single_instance(folder_, {{"vorlith", "vorlith://enroll/vre1.x"}, "/home/a"}, nullptr);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_FALSE(second->server);
  const auto got = received(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].argv, (std::vector<std::string>{"vorlith", "vorlith://enroll/vre1.x"}));
  EXPECT_EQ(got[0].cwd, "/home/a");
}

TEST_F(SingleInstance, AStaleSocketIsReplaced) {
  { auto server = serve(); }
  // A socket file nobody listens on, as a crashed program leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (folder_ / "instance.sock").c_str());
  // bind fails if the path exists, so this also shows that the server above removed its socket.
  // Closing a bound socket leaves its file behind, which gives the stale state wanted here.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  auto server = serve();
  // Success alone could also mean that this start became the server, so the next check makes sure
  // that its launch reached the handler of the new one.
  EXPECT_TRUE(claim_single_instance(folder_, {{"vorlith"}, "/"}, nullptr));
  EXPECT_EQ(received(1).size(), 1u);
}

// One server gets all the bad messages in turn and must still answer a good one afterwards. The
// truncated case claims ten bytes more than it sends; because exchange_raw shuts down its sending
// side, the server sees the stream end there. The 65 KiB case is 1 KiB over the limit, and the
// wrong form is valid JSON of 22 bytes whose argv is a string, not a list.
TEST_F(SingleInstance, BadMessagesAreNotAnsweredAndChangeNothing) {
  auto server = serve();
  const std::string good = second_launch_json({{"vorlith"}, "/"});
  struct Case {
    const char* name;
    Bytes message;
  } cases[] = {
      {"not JSON", framed("argv", 4)},
      {"truncated", framed(good, static_cast<std::uint32_t>(good.size() + 10))},
      {"65 KiB", framed(std::string(65 * 1024, ' '), 65 * 1024)},
      {"wrong form", framed(R"({"argv":"x","cwd":"/"})", 22)},
      {"short length", Bytes{0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange_raw(c.message), "");
  }
  EXPECT_EQ(exchange_raw(framed(good, static_cast<std::uint32_t>(good.size()))), "ok");
  EXPECT_EQ(received(1).size(), 1u);
}

TEST_F(SingleInstance, AFirstInstanceThatDoesNotAnswerIsReported) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (folder_ / "instance.sock").c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections into the backlog without any accept, so the claim below
  // connects and then waits for an "ok" that nobody sends, until its 2 s run out.
  ASSERT_EQ(::listen(fd, 4), 0);
  auto decision = claim_single_instance(folder_, {{"vorlith"}, "/"}, nullptr);
  ::close(fd);
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error().to_string(), "another Vorlith is running but does not answer");
}

// The folder and socket are opened up to other users first, so that file permissions don't stop
// the child and the user id check is what has to refuse it.
TEST_F(SingleInstance, AnotherUsersStartIsNotServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto server = serve();
  ::chmod(folder_.c_str(), 0711);
  ::chmod((folder_ / "instance.sock").c_str(), 0777);
  const std::string good = second_launch_json({{"vorlith"}, "/"});
  const Bytes message = framed(good, static_cast<std::uint32_t>(good.size()));
  const pid_t child = ::fork();
  // The child reports through its exit code: 0 for no answer, 1 for an answer, 3 when it could not
  // change user. _exit skips destructors and TearDown, which would otherwise remove the folder the
  // parent still uses.
  if (child == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) _exit(3);
    _exit(exchange_raw(message).empty() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Reads the list directly, because received(1) would wait its full five seconds for a launch
  // that must not come.
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(received_.empty());
}

}  // namespace
}  // namespace vor::platform
