// The file dialogs against a mock desktop portal on a private session bus
// (the test runs inside dbus-run-session), against a stub zenity on PATH,
// and once against the real zenity on a private X display, answered as a
// person would by keys that xdotool types.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/file_dialogs/file_dialogs.h"
#include "stub_zenity.h"
#include "x_display.h"

extern char** environ;

namespace vor::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

void end_child(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

class FileDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside dbus-run-session";
    dir_ = fs::temp_directory_path() / ("vor-dialogs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    zenity_ = std::make_unique<testing::StubZenity>(dir_);
  }
  void TearDown() override {
    end_portal();
    zenity_.reset();
    fs::remove_all(dir_);
  }

  // Starts the mock portal with its answer and waits until it owns its name.
  void start_portal(std::vector<std::string> answer) {
    std::vector<std::string> args = {"/usr/bin/python3", VOR_MOCK_PORTAL, record().string()};
    args.insert(args.end(), answer.begin(), answer.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    ASSERT_EQ(posix_spawn(&portal_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char buffer[16] = {};
    // Kept open until the portal ends, so its output never meets a closed pipe.
    portal_output_ = fds[0];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
    ASSERT_GT(n, 0) << "the mock portal did not start";
    ASSERT_THAT(std::string(buffer), HasSubstr("ready"));
  }

  nlohmann::json last_portal_call() {
    std::istringstream lines(read_text(record()));
    std::string line, last;
    while (std::getline(lines, line)) last = line;
    return nlohmann::json::parse(last);
  }

  void end_portal() {
    end_child(portal_);
    if (portal_output_ >= 0) ::close(portal_output_);
    portal_output_ = -1;
  }

  fs::path record() const { return dir_ / "portal-calls"; }

  fs::path dir_;
  std::unique_ptr<testing::StubZenity> zenity_;
  pid_t portal_ = -1;
  int portal_output_ = -1;
};

const FileFilter kImages{"PNG, JPEG", {"*.png", "*.jpg", "*.jpeg"}};

TEST_F(FileDialogs, PortalOpenGivesDecodedLocalFilesAndSkipsOthers) {
  start_portal({"chosen", "file:///tmp/photo%20one.png", "https://example.org/x.png", "file:///etc/hostname"});
  auto chosen = choose_files_to_open({.multiple = true, .filter = std::nullopt});
  ASSERT_TRUE(chosen) << chosen.error().to_string();
  ASSERT_TRUE(*chosen);
  EXPECT_THAT(**chosen, ElementsAre(fs::path("/tmp/photo one.png"), fs::path("/etc/hostname")));
  auto call = last_portal_call();
  EXPECT_EQ(call["method"], "OpenFile");
  EXPECT_EQ(call["options"]["multiple"], true);
  EXPECT_THAT(call["options"]["handle_token"].get<std::string>(), ::testing::StartsWith("vor"));
  EXPECT_FALSE(call["options"].contains("filters"));
}

TEST_F(FileDialogs, PortalOpenSendsTheFilter) {
  start_portal({"chosen", "file:///tmp/a.png"});
  auto chosen = choose_files_to_open({.multiple = false, .filter = kImages});
  ASSERT_TRUE(chosen && *chosen) << (chosen ? "cancelled" : chosen.error().to_string());
  EXPECT_THAT(**chosen, ElementsAre(fs::path("/tmp/a.png")));
  auto call = last_portal_call();
  EXPECT_FALSE(call["options"].contains("multiple"));
  EXPECT_EQ(call["options"]["filters"],
            nlohmann::json::parse(R"([["PNG, JPEG", [[0, "*.png"], [0, "*.jpg"], [0, "*.jpeg"]]]])"));
}

TEST_F(FileDialogs, PortalSaveProposesTheName) {
  start_portal({"chosen", "file:///tmp/out%20put.bin"});
  auto target = choose_file_to_save("report 1.pdf");
  ASSERT_TRUE(target) << target.error().to_string();
  EXPECT_EQ(*target, std::optional<fs::path>("/tmp/out put.bin"));
  auto call = last_portal_call();
  EXPECT_EQ(call["method"], "SaveFile");
  EXPECT_EQ(call["options"]["current_name"], "report 1.pdf");
}

TEST_F(FileDialogs, PortalSaveOfANonLocalFileIsNoTarget) {
  start_portal({"chosen", "sftp://host/x"});
  auto target = choose_file_to_save("x");
  ASSERT_TRUE(target) << target.error().to_string();
  EXPECT_FALSE(*target);
}

TEST_F(FileDialogs, PortalCancelFailAndLeave) {
  start_portal({"cancelled"});
  auto cancelled = choose_files_to_open({});
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  end_portal();

  start_portal({"failed"});
  auto failed = choose_file_to_save("x");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().to_string(), HasSubstr("file dialog failed"));
  end_portal();

  start_portal({"leave"});
  auto left = choose_files_to_open({});
  ASSERT_FALSE(left);
  EXPECT_THAT(left.error().to_string(), HasSubstr("left the bus"));
}

TEST_F(FileDialogs, ThePortalWinsOverZenity) {
  zenity_->answer("/etc/hostname\n", 0);
  start_portal({"chosen", "file:///tmp/from-portal"});
  auto chosen = choose_files_to_open({});
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_THAT(**chosen, ElementsAre(fs::path("/tmp/from-portal")));
  EXPECT_FALSE(zenity_->was_called());
}

TEST_F(FileDialogs, ZenityOpenSplitsAtTheSeparatorAndSkipsMissingPieces) {
  write_text(dir_ / "a b.txt", "a");
  write_text(dir_ / "c", "c");
  const std::string a = (dir_ / "a b.txt").string(), c = (dir_ / "c").string();
  zenity_->answer(a + "\x1e" + (dir_ / "gone").string() + "\x1e" + c + "\n", 0);
  auto chosen = choose_files_to_open({.multiple = true, .filter = kImages});
  ASSERT_TRUE(chosen && *chosen) << (chosen ? "" : chosen.error().to_string());
  EXPECT_THAT(**chosen, ElementsAre(fs::path(a), fs::path(c)));
  EXPECT_THAT(zenity_->arguments(), ElementsAre("--file-selection", "--multiple", "--separator=\x1e",
                                            "--file-filter=PNG, JPEG | *.png *.jpg *.jpeg"));
}

TEST_F(FileDialogs, ZenitySaveAndItsExitCodes) {
  zenity_->answer((dir_ / "new.bin").string() + "\n", 0);
  auto target = choose_file_to_save("report.pdf");
  ASSERT_TRUE(target) << target.error().to_string();
  EXPECT_EQ(*target, std::optional<fs::path>(dir_ / "new.bin"));
  EXPECT_THAT(zenity_->arguments(), ElementsAre("--file-selection", "--save", "--confirm-overwrite", "--filename=report.pdf"));

  zenity_->answer("", 1);
  auto cancelled = choose_file_to_save("x");
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);

  zenity_->answer("", 5);
  auto failed = choose_files_to_open({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "file dialog failed: zenity exited with 5");
}

TEST_F(FileDialogs, NeitherPortalNorZenity) {
  auto chosen = choose_files_to_open({});
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().to_string(), kNoFileDialog);
  auto target = choose_file_to_save("x");
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().to_string(), kNoFileDialog);
}

// The real zenity on its own display: the chosen file comes back, and so
// does the target typed over the save dialog's proposed name.
TEST(RealZenity, OpensAndSavesWhatIsTypedIntoItsWindow) {
  testing::XDisplay display({.window_manager = true});
  const fs::path dir = fs::temp_directory_path() / ("vor-real-zenity-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  write_text(dir / "picked.txt", "x");
  // Waits for zenity's window, focuses it, opens or selects its name field
  // with `field_key`, and types the path over whatever the field holds.
  auto type_once = [](const std::string& field_key, const std::string& path) {
    const std::string window = testing::run_program(
        {"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--class", "zenity"});
    const std::string id = window.substr(0, window.find('\n'));
    // A window just mapped may not take keys yet: GTK drops them until its
    // widgets are realised.
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };
    testing::activate_window(id);
    settle();
    testing::run_program({"xdotool", "key", "--clearmodifiers", field_key});
    settle();
    testing::run_program({"xdotool", "key", "--clearmodifiers", "ctrl+a"});
    testing::run_program({"xdotool", "type", "--delay", "20", path});
    settle();
    testing::run_program({"xdotool", "key", "Return"});
  };
  // On a busy machine the keys can still come too early: type again until the
  // dialog has answered, and after a minute end zenity so that the test fails
  // instead of waiting for ever.
  std::atomic<bool> answered = false;
  auto answer = [&](const std::string& field_key, const std::string& path) {
    for (int attempt = 0; attempt < 6 && !answered; ++attempt) {
      try {
        type_once(field_key, path);
      } catch (const std::exception&) {
      }
      for (int i = 0; i < 100 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (answered) return;
    try {
      const std::string window = testing::run_program({"xdotool", "search", "--onlyvisible", "--class", "zenity"});
      ::kill(std::stoi(testing::run_program({"xdotool", "getwindowpid", window.substr(0, window.find('\n'))})), SIGKILL);
    } catch (const std::exception&) {
    }
  };

  std::thread typing([&] { answer("ctrl+l", (dir / "picked.txt").string()); });
  auto chosen = choose_files_to_open({.multiple = false, .filter = std::nullopt});
  answered = true;
  typing.join();
  ASSERT_TRUE(chosen) << chosen.error().to_string();
  ASSERT_TRUE(*chosen);
  EXPECT_THAT(**chosen, ElementsAre(dir / "picked.txt"));

  answered = false;
  typing = std::thread([&] { answer("ctrl+a", (dir / "saved.bin").string()); });
  auto target = choose_file_to_save("report.pdf");
  answered = true;
  typing.join();
  ASSERT_TRUE(target) << target.error().to_string();
  EXPECT_EQ(*target, std::optional<fs::path>(dir / "saved.bin"));
  fs::remove_all(dir);
}

// The program's threads block the quit signals; the zenity a dialog starts
// from one must still end when it is told to.
TEST(RealZenity, EndsOnSigtermThoughTheProgramBlocksIt) {
  testing::XDisplay display({.window_manager = true});
  std::promise<void> answered;
  std::thread terminate([ended = answered.get_future()] {
    // Until the dialog's window shows (or the dialog failed without one).
    int pid = 0;
    while (pid == 0 && ended.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      try {
        const std::string window = testing::run_program({"xdotool", "search", "--onlyvisible", "--class", "zenity"});
        pid = std::stoi(testing::run_program({"xdotool", "getwindowpid", window.substr(0, window.find('\n'))}));
      } catch (const std::exception&) {
      }
    }
    if (pid == 0) return;
    ::kill(pid, SIGTERM);
    // One that ignores it is ended for good, so the test fails instead of hanging.
    if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) ::kill(pid, SIGKILL);
  });
  sigset_t quit, previous;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quit, &previous);
  auto chosen = choose_files_to_open({});
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  answered.set_value();
  terminate.join();
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().to_string(), "file dialog failed: zenity ended by signal 15");
}

}  // namespace
}  // namespace vor::platform
