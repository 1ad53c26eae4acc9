// vorlith-local-org as `make run` and the end-to-end tests use it: started
// with --json, its ready line read, its link enrolled through the real
// tunnel, the demo user signed in with password and TOTP, and the bot's
// greeting and answer received; its leftovers of a killed run are removed
// and nothing else is, and closing its input takes everything down.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/connection/connection.h"
#include "core/messenger/messenger.h"
#include "core/session/session.h"
#include "identity/enrollment/enrollment.h"
#include "platform/data_protection/data_protection.h"
#include "test_server.h"
#include "tunnel_test_server.h"
#include "wireguard_peer.h"

namespace vor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tunnel::testing::run_command;

// `ip netns list` prints a name alone or followed by its id in brackets, so the name is searched
// with a blank or a line end after it. Without that, "vorlo41" would be found inside
// "vorlo4194000".
bool namespace_exists(const std::string& name) {
  std::string listing;
  run_command({"ip", "netns", "list"}, &listing);
  return listing.find(name + " ") != std::string::npos || listing.find(name + "\n") != std::string::npos;
}

// The program with a pipe on its input and its output.
class LocalOrgProcess {
 public:
  // Both pipes are close-on-exec, and the copies dup2 puts on 0 and 1 are not, so the program
  // inherits just those two ends. If it also kept the writing end of its own input, close_input()
  // could never give it an end of file.
  LocalOrgProcess() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(VOR_LOCAL_ORG, VOR_LOCAL_ORG, "--json", nullptr);
      // Reached when execl fails. _exit leaves without running the exit handlers copied from the
      // test process.
      _exit(127);
    }
    // With its own copy of out[1] open, the parent would never see the end of the output when the
    // program dies, and ready() would wait out its deadline.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  // The input closes first, which already asks the program to end. end_child is for a process that
  // wait() has not dealt with.
  ~LocalOrgProcess() {
    close_input();
    if (pid_ > 0) tunnel::testing::end_child(pid_);
    close(output_);
  }

  // The ready line, within 60 s.
  json ready() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.empty() || line.back() != '\n') {
      pollfd fd{output_, POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || poll(&fd, 1, 1000) < 0) throw std::runtime_error("no ready line");
      // A poll that timed out after its second goes back to the deadline check. POLLHUP goes on to
      // the read, which then gives 0 and reports that the program ended.
      if (!(fd.revents & (POLLIN | POLLHUP))) continue;
      char c;
      // One byte at a time, so nothing after the line end is taken from the pipe.
      if (read(output_, &c, 1) != 1) throw std::runtime_error("the local organisation ended: " + line);
      line += c;
    }
    return json::parse(line);
  }

  void close_input() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  // Its exit status, within 30 s.
  int wait() {
    int status = 0;
    for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) != pid_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // From here on the destructor leaves the process alone.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
};

// The texts of the conversation's messages from `sender`, once there are `count`.
std::vector<std::string> texts_from(core::Messenger& messenger, const std::string& conversation,
                                    const std::string& sender, std::size_t count) {
  // Syncs up to 40 times, 250 ms apart, so about 10 s plus the syncs themselves. When time runs
  // out it gives what has arrived, and the caller's check of the size fails.
  std::vector<std::string> texts;
  for (int round = 0; round < 40; ++round) {
    value_or_throw(messenger.sync_conversations(false), "round");
    // Each round lists the conversation from the start, so texts of the round before would be
    // counted twice.
    texts.clear();
    for (const auto& m : messenger.conversation_message_list(conversation))
      if (m.sender_user == sender && m.kind == "text") texts.push_back(m.body);
    if (texts.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return texts;
}

TEST(LocalOrg, ItsLinkEnrollsItsUserSignsInAndTheBotAnswersThroughTheTunnel) {
  // A leftover of a killed run (a namespace with a process in it) and a
  // namespace of someone else.
  const std::string leftover = "vorlo4194000", other = "vorlx4194000";
  for (const auto& name : {leftover, other}) {
    // Clears what a broken-off run of this test may have left. The result is ignored because
    // normally there is nothing to delete.
    run_command({"ip", "netns", "del", name});
    ASSERT_TRUE(run_command({"ip", "netns", "add", name}));
  }
  // This process stands for the one a killed run leaves in its namespace.
  pid_t sleeper = fork();
  if (sleeper == 0) {
    execlp("ip", "ip", "netns", "exec", leftover.c_str(), "sleep", "600", nullptr);
    _exit(127);
  }

  // Declared outside the block because the namespace is looked up again after the program has
  // ended.
  std::string name;
  {
    LocalOrgProcess org;
    const json ready = org.ready();
    name = ready["namespace"];
    EXPECT_TRUE(namespace_exists(name));
    // Leftovers are removed before the program builds its own organisation, so by the ready line
    // this is settled.
    EXPECT_FALSE(namespace_exists(leftover));
    EXPECT_TRUE(namespace_exists(other));
    int status = 0;
    // The sleeper is a child of the test, so the test has to collect it. A death by signal shows
    // it was ended, not that its 600 s ran out.
    EXPECT_EQ(waitpid(sleeper, &status, 0), sleeper);
    EXPECT_TRUE(WIFSIGNALED(status));

    const std::string link = ready["link"];
    EXPECT_TRUE(link.starts_with("vorlith://enroll/vre1.")) << link;
    EXPECT_EQ(ready["username"], "demo");
    EXPECT_EQ(ready["totp"].get<std::string>().size(), 6u);

    char folder[] = "/tmp/vor-local-org-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const fs::path profile = fs::path(folder) / "profile";
    auto keys = platform::key_file_store(fs::path(folder) / "master.key");
    identity::EnrollOptions options;
    options.link = link;
    options.profile = profile;
    options.device_name = "demo laptop";
    options.key_choice = identity::KeyStorageChoice::Software;
    // A bare pointer: `keys` must outlive each use of key_options, including open_connection
    // below.
    options.key_options.secrets = keys.get();
    auto state = identity::enroll_device(options);
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_EQ(state->status, "active");
    EXPECT_EQ(state->user, "demo");

    {
      std::shared_ptr<core::Connection> connection =
          value_or_throw(core::open_connection(profile, options.key_options), "connection");
      auto step = value_or_throw(session::login_password(*connection, ready["password"].get<std::string>()), "sign-in");
      const auto* totp = std::get_if<session::TotpRequired>(&step);
      ASSERT_NE(totp, nullptr);
      // Asked for now, because the code in the ready line may have expired while the device
      // enrolled.
      const std::string code = control_request(ready["control"], "POST", "/totp", {{"user_id", ready["user_id"]}})["code"];
      value_or_throw(session::login_totp(*connection, totp->token, code), "sign-in");

      auto messenger = value_or_throw(core::open_messenger(connection, profile, {keys}), "messenger");
      const std::string robin = ready["bot"]["user_id"], direct = ready["conversations"]["direct"];
      EXPECT_EQ(texts_from(*messenger, direct, robin, 2).size(), 2u) << "the greeting";
      EXPECT_EQ(texts_from(*messenger, ready["conversations"]["welcome"], robin, 1).size(), 1u) << "the welcome";
      value_or_throw(messenger->send_text_message(direct, "hello Robin", std::nullopt), "send");
      // The two greetings come first, so the answer is the third text from Robin, at index 2. The
      // demo user's own message is left out by the sender filter.
      const auto texts = texts_from(*messenger, direct, robin, 3);
      ASSERT_EQ(texts.size(), 3u);
      EXPECT_EQ(texts[2], "You said: “hello Robin”");
      messenger->close();
    }
    fs::remove_all(folder);

    // The end of its input makes the program leave its loop, destroy the organisation and return
    // 0. The checks below need that exit first.
    org.close_input();
    EXPECT_EQ(org.wait(), 0);
  }
  EXPECT_FALSE(namespace_exists(name));
  std::string links;
  run_command({"ip", "link", "show"}, &links);
  // The host's end of the veth pair is looked for as the namespace's name plus "h".
  EXPECT_EQ(links.find(name + "h"), std::string::npos);
  run_command({"ip", "netns", "del", other});
}

}  // namespace
}  // namespace vor::testing
