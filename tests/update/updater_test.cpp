// The update check and the installation on a real connection: the test
// server behind wireguard-go serves the signed description and the package,
// the updater's files go to a temporary profile and application folder, and
// the old process is a child of the test.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "base/base64.h"
#include "base/file_io.h"
#include "crypto/ec.h"
#include "crypto/hash.h"
#include "platform/process/process.h"
#include "tunnel_test_server.h"
#include "update/test_folder.h"
#include "update/test_signing.h"
#include "update/test_zip.h"
#include "update/update.h"
#include "update/watchdog.h"

namespace vor::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vor::testing::TunnelTestServer;

constexpr std::string_view kPublisher = "Vorlith Test Publisher";

// What the application gives the updater, recorded.
class TestHost : public UpdaterHost {
 public:
  // Null stands for "no connection": `connection()` then fails with "not_connected". Tests reset
  // or restore it between calls.
  std::shared_ptr<session::SessionLink> link;
  fs::path profile, app;
  // Taken by `send_update_event()` and `statuses()`. Tests that read or clear `events` directly do
  // it without the lock, so they may do so just when no other thread is inside the updater or when
  // that thread is parked, as in CheckDuringAnInstallKeepsInstalling.
  std::mutex mutex;
  std::vector<UpdateStatus> events;
  std::atomic<std::uint64_t> transfers{0};
  std::atomic<bool> installing{false}, exit_requested{false};
  // The test's own process by default, which does not end during a test. A test in which the guard
  // has to see the old process end must put a child's pid here before `install()`.
  pid_t old_process = ::getpid();
  // Runs when the installer asks for the folder, after the download.
  std::function<void()> on_app_folder;

  Result<std::shared_ptr<session::SessionLink>> connection() override {
    if (!link) return fail("not_connected");
    return link;
  }
  Result<fs::path> profile_folder() override { return profile; }
  void send_update_event(const UpdateStatus& status) override {
    std::lock_guard lock(mutex);
    events.push_back(status);
  }
  Result<void> begin_install() override {
    // The order matters: with a transfer running the `||` stops early and `installing` stays
    // untouched. `exchange` sets the flag and returns its former value in one step, so of two
    // callers at once just one gets through, and the refused one leaves the winner's flag set.
    if (transfers.load() > 0 || installing.exchange(true)) return fail("update_busy");
    return {};
  }
  void end_install() override { installing = false; }
  std::uint64_t transfers_running() override { return transfers.load(); }
  // Recorded instead of obeyed, because the process asked to exit here is the test itself.
  void request_exit() override { exit_requested = true; }
  pid_t own_pid() override { return old_process; }
  Result<fs::path> app_folder() override {
    // Runs on the thread that called `install()`, before the path is returned, so a hook that
    // blocks holds the installation at this point.
    if (on_app_folder) on_app_folder();
    return app;
  }
  std::vector<std::string> statuses() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.status);
    return out;
  }
};

// The server, the profile and the connection are shared by the whole suite. The folder, the host
// record, the configuration and the keys are members, and GoogleTest builds a new fixture object
// for each test, so files and signing keys do not carry over from one test to the next.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new TunnelTestServer();
    profile_ = new vor::testing::TestProfile(world_->write_user_profile({{"username", "updater"}}));
    connection_ = new std::shared_ptr<core::Connection>(vor::testing::connect(*profile_));
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the connection was made from the profile, and the profile was
    // written by the server.
    delete connection_;
    delete profile_;
    delete world_;
  }
  void SetUp() override {
    // The server outlives a single test, so a fault set by one, such as the 500 on /session, would
    // otherwise still hit the next.
    world_->server().control("DELETE", "/faults");
    host_.link = *connection_;
    // Just named here, not created. CheckWithoutConnectionDoesNothing relies on that when it
    // expects the folder not to exist.
    host_.profile = folder_.path() / "profile";
    host_.app = folder_.path() / "app";
    fs::create_directories(host_.app);
    config_.layout = linux_layout();
    // One step below the 0.2.41 that the tests serve, so a served description counts as an update.
    config_.version = "0.2.40";
    config_.release_key_pem = testing::release_key_pem(release_key_.public_key);
    config_.code_signing_roots_pem = root_.pem();
    config_.publisher_name = kPublisher;
    config_.watchdog = {1500ms, 3000ms, 50ms};
    // Replaces whatever release the previous test left on the shared server, which was signed with
    // a key this fixture does not know.
    serve(std::nullopt);
  }

  // The signature covers these exact bytes, so a test that wants extra lines has to append them
  // before calling `serve()`. The default time is the same on each call, and checking the same
  // description again on one profile is accepted; the anti-rollback case needs a time that is
  // earlier.
  std::string description(const std::string& version, const ClientPackage& package, std::string severity = "normal",
                          std::string published = "2031-03-07T09:05:03Z") {
    return "format=1\nproduct=vorlith\nchannel=stable\npublished=" + published + "\nseverity=" + severity +
           "\nnotes=Faster.\nclient_linux_version=" + version + "\nclient_linux_file=" + package.file +
           "\nclient_linux_sha256=" + package.sha256 + "\nclient_linux_size=" + std::to_string(package.size) + "\n";
  }
  // Serves the description (signed by the release key unless told) and the package.
  void serve(std::optional<std::string> text, const Bytes& package = {}, std::optional<std::string> policy = {},
             std::optional<Bytes> signature = {}, std::optional<std::string> release_base64 = {}) {
    if (!text) {
      world_->server().control("POST", "/update", nlohmann::json::object());  // nothing for this platform
      return;
    }
    // Signs the raw text, not its Base64 form. The argument of `value_or` is computed even when a
    // signature is passed in; it is then simply dropped.
    const Bytes signed_by = signature.value_or(*crypto::ed25519_sign(release_key_.private_key.view(), as_bytes(*text)));
    // `release_base64` changes just what is sent, so a test can break the encoding without
    // touching the text. The package is served under one fixed name, which has to stay equal to
    // the name in `package_of()`, or the description would point to a file the server does not
    // have.
    nlohmann::json update = {{"platform", "linux"},
                             {"release", release_base64.value_or(encode_base64(as_bytes(*text)))},
                             {"signature", encode_base64(signed_by)},
                             {"files", {{"vorlith-0.2.41.zip", encode_base64(package)}}}};
    // Left out unless given, and the updater then reports the policy "user".
    if (policy) update["policy"] = *policy;
    world_->server().control("POST", "/update", update);
  }
  ClientPackage package_of(const Bytes& zip) {
    // Digest and size come from the real bytes, so the result describes the package truthfully.
    // Tests for a wrong digest or size change the returned copy before announcing it.
    return ClientPackage{{0, 2, 41}, "vorlith-0.2.41.zip", to_hex(crypto::sha256(zip)), zip.size()};
  }
  // An offer of `zip` checked in, ready to install.
  std::unique_ptr<Updater> offered(const Bytes& zip, std::optional<ClientPackage> announced = std::nullopt) {
    // With `announced` the description says one thing while the server still delivers `zip`, which
    // is how the digest and size gates are reached.
    const ClientPackage package = announced.value_or(package_of(zip));
    serve(description("0.2.41", package), zip);
    auto updater = std::make_unique<Updater>(config_);
    // `install()` needs an offer, and "idle" is the status of a check that found one. This also
    // shows that a failure recorded in the same profile does not stop the next check from offering
    // the version again.
    EXPECT_EQ(updater->check(host_)->status, "idle");
    return updater;
  }
  std::string log() { return text_of(host_.profile / "update.log"); }
  fs::path state_path() { return host_.profile / "update-state.json"; }
  // Signs a real executable, not filler bytes, because WholeUpdateConfirms goes on to run the
  // installed result.
  Bytes signed_program(const testing::Identity& signer, const char* program = STAND_IN_NEW) {
    return testing::signed_program(signer, **read_file(program));
  }

  static TunnelTestServer* world_;
  static vor::testing::TestProfile* profile_;
  static std::shared_ptr<core::Connection>* connection_;
  TestFolder folder_;
  TestHost host_;
  UpdaterConfig config_;
  crypto::KeyPair release_key_ = crypto::ed25519_generate();
  // Has to stay above `publisher_`: members are initialised in the order of declaration, and
  // `publisher_` is issued from this root.
  testing::Identity root_ = testing::make_root();
  testing::Identity publisher_ = testing::make_identity({}, &root_);
};

TunnelTestServer* UpdaterTest::world_ = nullptr;
vor::testing::TestProfile* UpdaterTest::profile_ = nullptr;
std::shared_ptr<core::Connection>* UpdaterTest::connection_ = nullptr;

TEST_F(UpdaterTest, CheckWithoutConnectionDoesNothing) {
  host_.link = nullptr;
  Updater updater(config_);
  EXPECT_EQ(updater.check(host_).error().to_string(), "not_connected");
  // The missing link is found before the first event is sent and before the profile folder is
  // created.
  EXPECT_TRUE(host_.events.empty());
  EXPECT_FALSE(fs::exists(host_.profile));
  // The link is still null here, yet the answer is "update_unsupported", so a missing
  // configuration is noticed before a missing connection.
  Updater unsupported(std::nullopt);
  EXPECT_EQ(unsupported.check(host_).error().to_string(), "update_unsupported");
  EXPECT_EQ(unsupported.install(host_).error().to_string(), "update_unsupported");
}

TEST_F(UpdaterTest, CheckWithoutRelease) {
  Updater updater(config_);
  auto status = updater.check(host_);
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(status->status, "up_to_date");
  EXPECT_EQ(status->policy, "user");
  EXPECT_EQ(host_.statuses(), (std::vector<std::string>{"checking", "up_to_date"}));
  EXPECT_TRUE(log().ends_with(" 0.2.40 check: up to date, policy user\n")) << log();
  // The state file is written even when there is nothing to offer, with all three fields null.
  EXPECT_EQ(text_of(state_path()), R"({"last_accepted":null,"first_seen":null,"failed":null})");
}

TEST_F(UpdaterTest, CheckOutcomes) {
  const Bytes zip = {1, 2, 3};
  const ClientPackage package = package_of(zip);
  // The extra line shows that a key the updater does not know is ignored, provided the signature
  // covers it.
  const std::string good = description("0.2.41", package) + "unknown=1\n";
  struct Case {
    const char* name;
    std::function<void()> serve;
    // In `log_line`, "@" marks the due time, which is known just after the check; "None" stands
    // there when nothing is scheduled.
    std::string status, error, log_line;
  } cases[] = {
      {"offer, policy user", [&] { serve(good, zip); }, "idle", "",
       "check: 0.2.41 offered (normal), policy user, installs at Some(@+4h), last failure None"},
      {"offer, policy it", [&] { serve(good, zip, "it"); }, "idle", "",
       "check: 0.2.41 offered (normal), policy it, installs at None, last failure None"},
      {"security under it", [&] { serve(description("0.2.41", package, "security"), zip, "it"); }, "idle", "",
       "check: 0.2.41 offered (security), policy it, installs at Some(@), last failure None"},
      {"key it does not know", [&] { serve(good, zip, {}, *crypto::ed25519_sign(crypto::ed25519_generate().private_key.view(), as_bytes(good))); },
       "failed", "release signature invalid", "check failed: release signature invalid"},
      {"Base64 garbage", [&] { serve(good, zip, {}, {}, "not base64!"); }, "failed", "Invalid symbol 32, offset 3.",
       "check failed: Invalid symbol 32, offset 3."},
      {"an older description", [&] { serve(description("0.2.41", package, "normal", "2001-01-01T00:00:00Z"), zip); },
       "failed", "release description older than the last accepted one (anti-rollback)",
       "check failed: release description older than the last accepted one (anti-rollback)"},
  };
  // The offer cases accept the description's time first, so the old one is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.events.clear();
    c.serve();
    // A new updater for each case, but on the same profile, so the last accepted time is carried
    // from case to case through the state file.
    Updater updater(config_);
    const std::int64_t before = unix_millis_now();
    auto status = updater.check(host_);
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_EQ(status->status, c.status);
    EXPECT_EQ(status->error.value_or(""), c.error);
    EXPECT_EQ(status->available.has_value(), c.status == "idle");
    // A refused description leaves no offer behind, so there would be nothing to install.
    EXPECT_EQ(updater.state().offered.has_value(), c.status == "idle");
    std::string line = c.log_line;
    const auto at = line.find('@');
    if (at != std::string::npos) {
      ASSERT_TRUE(status->auto_at);
      EXPECT_GE(*status->auto_at, before);
      // Replaces everything from "@" up to the closing bracket. With a due time of 1700000000000,
      // both "Some(@)" and "Some(@+4h)" become "Some(1700000000000)".
      line.replace(at, line.find(')', at) - at, std::to_string(*status->auto_at));
      if (line.find("+4h") != std::string::npos) line.erase(line.find("+4h"), 3);
    }
    EXPECT_TRUE(log().ends_with(" 0.2.40 " + line + "\n")) << log();
    // "checking" and then the outcome; a failed check reports its end just as a successful one
    // does.
    EXPECT_EQ(host_.events.size(), 2u);
  }
}

TEST_F(UpdaterTest, PolicyOfTheLastSessionAnswerStays) {
  const Bytes zip = {1};
  serve(description("0.2.41", package_of(zip)), zip, "it");
  Updater updater(config_);
  EXPECT_EQ(updater.check(host_)->policy, "it");
  // From here /session answers 500, so the policy has to come from what the updater remembers. The
  // same object keeps "it", while `fresh`, on the same profile, starts at "user": the policy lives
  // in memory and not in the state file.
  world_->server().fault({{"path", "/session"}, {"status", 500}, {"times", 0}});
  EXPECT_EQ(updater.check(host_)->policy, "it");
  // Under "it" a release of normal severity has no due time, and this holds for the remembered
  // policy too.
  EXPECT_FALSE(updater.check(host_)->auto_at);
  Updater fresh(config_);
  EXPECT_EQ(fresh.check(host_)->policy, "user");
}

TEST_F(UpdaterTest, InstallRefusals) {
  Updater updater(config_);
  // No check has run, so this updater has no offer for the whole test. The two refusals below
  // still give other reasons, which shows that running transfers and a missing connection are
  // looked at before the offer.
  EXPECT_EQ(updater.install(host_).error().to_string(), "update_none");
  host_.transfers = 1;
  EXPECT_EQ(updater.install(host_).error().to_string(), "update_busy");
  host_.transfers = 0;
  host_.link = nullptr;
  EXPECT_EQ(updater.install(host_).error().to_string(), "not_connected");
  EXPECT_TRUE(host_.events.empty());
  EXPECT_FALSE(fs::exists(host_.profile / "update.log"));
  // A refusal must not keep the flag taken in `begin_install()`, or later installations would be
  // answered "update_busy".
  EXPECT_FALSE(host_.installing);
}

TEST_F(UpdaterTest, InstallFailures) {
  const auto program = [&] { return signed_program(publisher_); };
  // This root is not in `code_signing_roots_pem`, so a program signed below it carries an intact
  // signature that leads to an unknown root.
  const testing::Identity foreign_root = testing::make_root("Other Root");
  const testing::Identity foreign = testing::make_identity({}, &foreign_root);
  const Bytes good_zip = testing::zip_of({{"vorlith", program()}, {"LICENSES.txt", to_bytes("new")}});
  ClientPackage longer = package_of(good_zip);
  // Announces one byte less than is served: for a package of 1000 bytes the description says 999,
  // so the download is longer than announced.
  longer.size -= 1;
  ClientPackage wrong_digest = package_of(good_zip);
  // Changes the first hex digit and keeps it a hex digit: "0a…" becomes "1a…" and "7a…" becomes
  // "0a…". The digest stays well-formed and is certain to differ.
  wrong_digest.sha256[0] = wrong_digest.sha256[0] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    Bytes zip;
    // Empty means that the package is announced truthfully.
    std::optional<ClientPackage> announced;
    std::string error;  // "@" stands for the staged program's path
    // Whether the staging folder is there after the failure. The signature is checked on the
    // unpacked program, so the two signature cases leave the folder, while the earlier gates fail
    // before it is made.
    bool staged;
  } cases[] = {
      {"wrong digest", good_zip, wrong_digest, "archive SHA-256 differs", false},
      {"one byte more than announced", good_zip, longer, "archive size differs", false},
      {"no vorlith", testing::zip_of({{"LICENSES.txt", to_bytes("x")}}), {}, "the update has no vorlith", false},
      {"one name twice", testing::zip_of({{"vorlith", program()}, {"vorlith", program()}}), {},
       "unexpected file in archive: vorlith", false},
      {"another processor", testing::zip_of({{"vorlith", [&] { Bytes p = program(); p[18] ^= 1; return p; }()}}), {},
       "the update is for another processor", false},
      {"unsigned", testing::zip_of({{"vorlith", **read_file(STAND_IN_NEW)}}), {},
       "@: Authenticode signature invalid (0x800B0100): update refused", true},
      {"foreign signer", testing::zip_of({{"vorlith", signed_program(foreign)}}), {},
       "@: Authenticode signature invalid (0x800B0109): update refused", true},
  };
  // Plain text is enough, since no case gets far enough to start a program; the contents just show
  // whether a file was touched.
  ASSERT_TRUE(write_file(host_.app / "vorlith", std::string_view("installed program")));
  ASSERT_TRUE(write_file(host_.app / "LICENSES.txt", std::string_view("installed licences")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.events.clear();
    auto updater = offered(c.zip, c.announced);
    auto installed = updater->install(host_);
    ASSERT_FALSE(installed);
    std::string error = c.error;
    if (error.starts_with("@")) error.replace(0, 1, (host_.app / ".update-0.2.41" / "vorlith").string());
    // The returned error is the code "update_failed", the separator 0x1F and the detail. The
    // event, the state file and the log carry the detail alone.
    EXPECT_EQ(installed.error().to_string(), "update_failed\x1F" + error);
    EXPECT_EQ(host_.statuses().back(), "failed");
    EXPECT_EQ(host_.events.back().error, error);
    EXPECT_EQ(updater->status().status, "failed");
    // The offer stays visible after a failure, so the status can still name the version.
    EXPECT_TRUE(updater->status().available);
    EXPECT_EQ(load_update_state(state_path()).failed->error, error);
    EXPECT_EQ(load_update_state(state_path()).failed->version, "0.2.41");
    EXPECT_TRUE(log().ends_with(" 0.2.40 install: 0.2.41 failed: " + error + "\n")) << log();
    // The installed files are as they were; only a package that passed its gates was staged.
    EXPECT_EQ(text_of(host_.app / "vorlith"), "installed program");
    EXPECT_EQ(text_of(host_.app / "LICENSES.txt"), "installed licences");
    EXPECT_FALSE(fs::exists(host_.app / "vorlith.old"));
    EXPECT_EQ(fs::exists(host_.app / ".update-0.2.41"), c.staged);
    // The cases share one application folder, so a staging folder left here would spoil the next
    // case's check for it.
    fs::remove_all(host_.app / ".update-0.2.41");
    EXPECT_FALSE(host_.installing);
    EXPECT_FALSE(host_.exit_requested);
  }
}

// The folder turns read-only after the start (a read-only bind mount over it
// in this thread's own mount namespace): the installation fails before
// anything of the package is written, and the failure is recorded.
TEST_F(UpdaterTest, FolderMadeReadOnlyAfterTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  ASSERT_TRUE(write_file(host_.app / "vorlith", std::string_view("installed program")));
  // The check runs before the mount and on the test's own thread, so just the installation meets
  // the read-only folder.
  auto updater = offered(testing::zip_of({{"vorlith", signed_program(publisher_)}}));
  const std::string app = host_.app.string();
  Result<void> installed;
  // `unshare` moves just the calling thread into a new mount namespace. Making "/" private comes
  // first, so that the later mounts do not spread to the rest of the system. Read-only takes a
  // second call because Linux ignores that flag when the bind mount is first made. `join()` makes
  // `installed` readable afterwards.
  std::thread([&] {
    // Only this thread sees the mount; it goes with the thread.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(app.c_str(), app.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, app.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      installed = fail(std::string("mount namespace: ") + std::strerror(errno));
      return;
    }
    installed = updater->install(host_);
  }).join();
  ASSERT_FALSE(installed);
  const std::string error = "preparing the update (is the Vorlith folder writable?): Read-only file system";
  EXPECT_EQ(installed.error().to_string(), "update_failed\x1F" + error);
  EXPECT_EQ(updater->status().status, "failed");
  // The profile lies beside the application folder and stays writable, which is why the failure
  // can still be saved.
  EXPECT_EQ(load_update_state(state_path()).failed->error, error);
  EXPECT_EQ(text_of(host_.app / "vorlith"), "installed program");
  EXPECT_FALSE(fs::exists(host_.app / ".update-0.2.41"));
  EXPECT_FALSE(host_.installing);
}

// A check while the installation runs answers and reports "installing", and
// the installation goes on with the offer it started with.
TEST_F(UpdaterTest, CheckDuringAnInstallKeepsInstalling) {
  // Unsigned on purpose: once released, the installation ends at the signature gate, so nothing is
  // replaced and no guard is started.
  auto updater = offered(testing::zip_of({{"vorlith", **read_file(STAND_IN_NEW)}}));
  std::promise<void> reached, go_on;
  // `std::function` needs a copyable target, hence the shared future. `reached.set_value()` would
  // throw on a second call, so the hook may run just once; the second `install()` below is refused
  // before it asks for the folder.
  host_.on_app_folder = [&, go = go_on.get_future().share()] {
    reached.set_value();
    go.wait();
  };
  // The launch policy has to be async. A deferred task would not start before `install.get()`, and
  // the wait on the next line would never end.
  auto install = std::async(std::launch::async, [&] { return updater->install(host_); });
  reached.get_future().wait();
  // The installation is parked in the hook now, so it adds no events while the list is cleared.
  host_.events.clear();
  auto checked = updater->check(host_);
  ASSERT_TRUE(checked) << checked.error().to_string();
  EXPECT_EQ(checked->status, "installing");
  // Both events of the check, at its start and at its end, say "installing" where "checking" and
  // "idle" would otherwise stand.
  EXPECT_EQ(host_.statuses(), (std::vector<std::string>{"installing", "installing"}));
  EXPECT_EQ(updater->status().status, "installing");
  EXPECT_EQ(updater->install(host_).error().to_string(), "update_busy");
  // Has to come before `install.get()`, which waits for the parked installation.
  go_on.set_value();
  EXPECT_EQ(install.get().error().to_string(),
            "update_failed\x1F" + (host_.app / ".update-0.2.41" / "vorlith").string() +
                ": Authenticode signature invalid (0x800B0100): update refused");
  EXPECT_EQ(updater->status().status, "failed");
}

TEST_F(UpdaterTest, NoPreviousProgramMeansNoGuard) {
  const Bytes program = signed_program(publisher_);
  // There is no installed vorlith in this folder. The guard is the previous program, so the new
  // file goes into place and then there is nothing to start as guard.
  auto updater = offered(testing::zip_of({{"vorlith", program}}));
  auto installed = updater->install(host_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().to_string(), "update_failed\x1Fstarting the update guard: No such file or directory");
  // The new program stays: there was no previous one to put back.
  EXPECT_EQ(**read_file(host_.app / "vorlith"), program);
  // The application is not asked to exit when no guard is there to start the new version.
  EXPECT_FALSE(host_.exit_requested);
}

TEST_F(UpdaterTest, WholeUpdateConfirms) {
  // A real executable this time, because after the swap it is started as the guard.
  fs::copy_file(STAND_IN_OLD, host_.app / "vorlith");
  ASSERT_TRUE(write_file(host_.app / "LICENSES.txt", std::string_view("old licences")));
  ASSERT_TRUE(write_file(host_.app / "behaviour-0.2.41", std::string_view("confirm")));
  const Bytes program = signed_program(publisher_);
  auto updater = offered(testing::zip_of({{"vorlith", program}, {"LICENSES.txt", to_bytes("new licences")}}));
  // Plays the application that is being replaced. It ends by itself after 0.3 seconds, which lets
  // the guard go on; with the test's own pid the guard would wait for a process that does not
  // exit.
  auto old = platform::ChildProcess::start("/bin/sleep", {"0.3"}, {platform::SpawnOptions::Group::NewGroup, {}, {}});
  ASSERT_TRUE(old);
  host_.old_process = old->pid();
  ASSERT_TRUE(updater->install(host_)) << updater->status().error.value_or("");
  EXPECT_TRUE(host_.exit_requested);
  EXPECT_EQ(host_.statuses().back(), "installing");
  EXPECT_EQ(**read_file(host_.app / "vorlith"), program);
  EXPECT_EQ(**read_file(host_.app / "vorlith.old"), **read_file(STAND_IN_OLD));
  EXPECT_EQ(text_of(host_.app / "LICENSES.txt.old"), "old licences");
  // A second installation while this one ends is refused.
  EXPECT_EQ(updater->install(host_).error().to_string(), "update_busy");
  // The watchdog (the previous program) waits for the old process, then starts the new one, which confirms.
  for (int i = 0; i < 200 && log().find("guard: 0.2.41 started") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
  // In this regex "." does not match a line break, so each ".*" skips just the start of one line
  // and the three lines have to follow each other directly. The guard's line carries 0.2.40
  // because the previous program writes it.
  EXPECT_TRUE(std::regex_search(log(), std::regex(R"(install: 0\.2\.41 started\n.* 0\.2\.40 install: 0\.2\.41 in place, )"
                                                  R"(guard started, exiting\n.* 0\.2\.40 guard: 0\.2\.41 started\n$)")))
      << log();
  // One line means one start, and "marked" means that the marker variable was in the environment
  // of the new program.
  EXPECT_EQ(text_of(host_.app / "starts.log"), "0.2.41 marked\n");
  old->stop();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error).parent_path() == host_.app && !error)
      ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
  }
}

// The scheduler on fake clocks: each pass is one minute later.
struct FakeClock {
  std::chrono::steady_clock::time_point monotonic = std::chrono::steady_clock::now();
  // A little ahead, so what a check finds due at once is due on this clock too.
  std::int64_t wall = unix_millis_now() + 1000;
  SchedulerClock clock() {
    SchedulerClock c;
    // The clock functions keep a pointer to this object, so it has to outlive the scheduler and
    // stay where it is; the tests declare it first.
    c.monotonic = [this] { return monotonic; };
    c.wall_millis = [this] { return wall; };
    c.sleep = [](std::chrono::milliseconds) {};
    return c;
  }
  // The two clocks move separately. `tick(kCheckInterval)` moves the monotonic clock by a whole
  // interval and the wall clock by one tick, so a check becomes due while due times hardly come
  // nearer.
  void tick(std::chrono::seconds by = kSchedulerTick, std::chrono::seconds wall_by = kSchedulerTick) {
    monotonic += by;
    wall += std::chrono::duration_cast<std::chrono::milliseconds>(wall_by).count();
  }
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Goes on one character after each hit, so overlapping hits count too: "aa" is found twice in
  // "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(UpdaterTest, SchedulerInstallsWhatIsDueOncePerOffer) {
  // A security update is due at once; its package fails its digest, so each install is one failure.
  const Bytes zip = {1, 2, 3};
  ClientPackage announced = package_of(zip);
  announced.sha256[0] = announced.sha256[0] == '0' ? '1' : '0';
  serve(description("0.2.41", announced, "security"), zip);
  Updater updater(config_);
  FakeClock time;
  UpdateScheduler scheduler(updater, host_, time.clock());

  host_.transfers = 1;
  // The first pass checks and finds the offer due at once, but the running transfer postpones it.
  // The offer stays due, so the second pass postpones it again and logs a second line.
  scheduler.pass();
  time.tick();
  scheduler.pass();
  EXPECT_EQ(count_of(log(), "install postponed: a file is being sent or saved"), 2u);
  EXPECT_EQ(count_of(log(), "check: 0.2.41 offered"), 1u);  // no check before the interval is over
  host_.transfers = 0;
  time.tick();
  scheduler.pass();
  EXPECT_EQ(count_of(log(), "install: 0.2.41 started"), 1u);
  EXPECT_EQ(updater.status().status, "failed");
  // No retry until a later check publishes the offer again.
  for (int i = 0; i < 3; ++i) {
    time.tick();
    scheduler.pass();
  }
  EXPECT_EQ(count_of(log(), "install: 0.2.41 started"), 1u);
  // The next check comes after the interval (the wall clock is held back, so the retry delay has not passed).
  time.tick(kCheckInterval);
  scheduler.pass();
  EXPECT_EQ(count_of(log(), "check: 0.2.41 offered"), 2u);
  // The failure delays that check's due time by 6 hours.
  EXPECT_EQ(updater.status().status, "idle");
  EXPECT_GE(*updater.status().auto_at, load_update_state(state_path()).failed->at + kRetryDelayMillis);
  // By now the wall clock has moved by six ticks of a minute each, far less than the retry delay,
  // so the renewed offer is not yet due.
  EXPECT_EQ(count_of(log(), "install: 0.2.41 started"), 1u);
}

TEST_F(UpdaterTest, SchedulerInstallsNothingWhenTheCheckCouldNotSave) {
  const Bytes zip = {1};
  serve(description("0.2.41", package_of(zip), "critical"), zip);
  // A directory that is not empty stands where the state file belongs, so the file cannot be
  // written, whatever rights the test runs with.
  fs::create_directories(state_path() / "in the way");
  Updater updater(config_);
  FakeClock time;
  UpdateScheduler scheduler(updater, host_, time.clock());
  // Without a connection the check fails, and the next pass tries again.
  host_.link = nullptr;
  scheduler.pass();
  EXPECT_EQ(count_of(log(), "check:"), 0u);
  host_.link = *connection_;
  // One tick is enough: a check that failed for want of a connection does not start the check
  // interval.
  time.tick();
  scheduler.pass();
  EXPECT_EQ(count_of(log(), "check: 0.2.41 offered (critical)"), 1u);
  // The offer itself is published in spite of the failed save, so the status alone does not tell
  // that the scheduler will hold back.
  EXPECT_EQ(updater.status().status, "idle");
  // The bare "install:" matches started and failed installations alike, so the scheduler did not
  // even try.
  EXPECT_EQ(count_of(log(), "install:"), 0u);
}

}  // namespace
}  // namespace vor::update
