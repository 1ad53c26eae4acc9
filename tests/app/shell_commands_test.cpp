// The commands as the page reaches them in real Chromium under Xvfb: the
// four byte commands over the shell's byte route, with the bytes checked
// both ways against the test server behind its WireGuard tunnels, and the
// windows that signing out and forgetting the device close.
#include <gtest/gtest.h>

#include "app/call_windows.h"
#include "app/shell_channel.h"
#include "command_driver.h"
#include "peers.h"
#include "shell_fixture.h"

namespace vor::testing {
namespace {

using json::Document;

// The page's byte calls as its bridge makes them (ui/src/app/bridge/channel.ts):
// a raw body as application/octet-stream with its headers, the arguments of a
// byte-answer command as a JSON body. The answer: its status, type and body
// (bytes as a list of numbers, else the text).
std::string page_invoke(const std::string& command, const std::string& body, const std::string& headers) {
  return "fetch('/.vorlith/invoke/' + encodeURIComponent(" + Document(command).dump() + "), {method: 'POST', body: " + body +
         ", headers: " + headers +
         "}).then(async (r) => { const type = r.headers.get('content-type') ?? '';"
         " return {status: r.status, type, body: type.startsWith('application/json') || !r.ok ? await r.text()"
         " : Array.from(new Uint8Array(await r.arrayBuffer()))}; })";
}

std::string raw_body(const std::vector<int>& bytes) { return "new Uint8Array(" + Document(bytes).dump() + ")"; }

class ShellCommands : public ShellFixture {
 protected:
  static void SetUpTestSuite() { pair_ = signed_in_pair().release(); }
  static void TearDownTestSuite() {
    delete pair_;
    pair_ = nullptr;
  }
  void SetUp() override {
    driver_ = std::make_unique<test::CommandDriver>();
    driver_->core().connection.set(pair_->alice.link);
    driver_->core().session.set(pair_->alice.messenger);
    commands_ = std::make_unique<app::DispatchingHandler>(driver_->dispatcher());
    ShellFixture::SetUp();
    driver_->dispatcher().app().shell = shell_.get();
  }
  void TearDown() override {
    ShellFixture::TearDown();
    driver_->dispatcher().app().shell = nullptr;
    driver_.reset();
  }
  shell::CommandHandler& command_handler() override { return *commands_; }

  Document invoke(const std::string& command, const std::string& body, const std::string& headers) {
    return eval("main", page_invoke(command, body, headers));
  }
  Document invoke_json(const std::string& command, const Document& args) {
    return invoke(command, Document(args.dump()).dump(), "{'content-type': 'application/json'}");
  }
  // Waits up to 10 s for the window to be gone.
  bool closes(const std::string& label) {
    for (int i = 0; i < 200 && shell_->has_window(label); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !shell_->has_window(label);
  }

  static PeerPair* pair_;
  std::unique_ptr<test::CommandDriver> driver_;
  std::unique_ptr<app::DispatchingHandler> commands_;
};
PeerPair* ShellCommands::pair_ = nullptr;

std::vector<int> every_byte_value() {
  std::vector<int> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[static_cast<std::size_t>(i)] = i;
  return bytes;
}

TEST_F(ShellCommands, AvatarBytesGoUpAndComeBackExactly) {
  const std::vector<int> picture = every_byte_value();
  Document set = invoke("set_avatar_image", raw_body(picture), "{'content-type': 'application/octet-stream'}");
  ASSERT_EQ(set["status"], 200) << set.dump();
  const std::string at = Document::parse(set["body"].get<std::string>());
  // From the server, not the cache.
  driver_->core().avatar_cache.clear();
  Document got = invoke_json("avatar", {{"user", pair_->alice.user_id()}, {"at", at}});
  ASSERT_EQ(got["status"], 200) << got.dump();
  EXPECT_EQ(got["body"], Document(picture));

  // Refused: a JSON body where the picture belongs, a user without one, and
  // a byte answer asked for through the binding.
  Document refused = invoke_json("set_avatar_image", {{"picture", "x"}});
  EXPECT_EQ(refused["status"], 400);
  EXPECT_EQ(refused["body"], "bad_request");
  EXPECT_EQ(invoke_json("avatar", {{"user", pair_->bob.user_id()}, {"at", "1"}})["body"], "not_found");
  Document bound = call("main", "avatar", Document({{"user", pair_->alice.user_id()}, {"at", at}}).dump());
  EXPECT_EQ(bound["ok"], false);
  EXPECT_EQ(bound["v"], "bad_request");
}

TEST_F(ShellCommands, ClipboardBytesAreSentAndPreviewedExactly) {
  // A PNG signature and then every byte value, named as the bridge encodes it.
  std::vector<int> picture{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (int b : every_byte_value()) picture.push_back(b);
  Document staged = invoke("stage_clipboard", raw_body(picture),
                       "{'content-type': 'application/octet-stream', 'x-name': encodeURIComponent('Über 1.png')}");
  ASSERT_EQ(staged["status"], 200) << staged.dump();
  Document entry = Document::parse(staged["body"].get<std::string>());
  EXPECT_EQ(entry["name"], "Über 1.png");
  EXPECT_EQ(entry["size"], picture.size());

  Document sent = call("main", "send_file",
                             Document({{"conversation", pair_->conversation}, {"id", entry["id"]}, {"caption", ""}}).dump());
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  const std::string message = sent["v"]["id"];
  Document preview = invoke_json("file_preview", {{"conversation", pair_->conversation}, {"message", message}});
  ASSERT_EQ(preview["status"], 200) << preview.dump();
  EXPECT_EQ(preview["type"], "image/png");
  EXPECT_EQ(preview["body"], Document(picture));

  // Refused: a preview of a file that is no picture.
  Document text = invoke("stage_clipboard", raw_body({'h', 'i'}),
                     "{'content-type': 'application/octet-stream', 'x-name': 'note.txt'}");
  const std::string text_id = Document::parse(text["body"].get<std::string>())["id"];
  Document text_sent =
      call("main", "send_file", Document({{"conversation", pair_->conversation}, {"id", text_id}, {"caption", ""}}).dump());
  ASSERT_EQ(text_sent["ok"], true) << text_sent.dump();
  Document no_preview = invoke_json("file_preview", {{"conversation", pair_->conversation}, {"message", text_sent["v"]["id"]}});
  EXPECT_EQ(no_preview["status"], 400);
  EXPECT_EQ(no_preview["body"], "no_preview");
}

TEST_F(ShellCommands, SigningOutAndForgettingCloseTheAdminAndCallWindows) {
  // Without a connection neither command tells the server anything, so the
  // suite's peers stay signed in.
  driver_->core().session.set(nullptr);
  driver_->core().connection.set(nullptr);
  for (const char* command : {"sign_out", "forget_device"}) {
    SCOPED_TRACE(command);
    open({"admin", shell::WindowOrigin::Admin, "", "Admin", 400, 300, std::nullopt, std::nullopt});
    open({"call", shell::WindowOrigin::App, "", "Call", 400, 300, std::nullopt, std::nullopt});
    Document answer = call("main", command);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_TRUE(closes("admin"));
    // The call page is told to hang up and its window goes after the grace.
    EXPECT_TRUE(closes("call"));
    EXPECT_TRUE(shell_->has_window("main"));
  }
  EXPECT_EQ(driver_->events_named("call-hangup").size(), 2u);
}

}  // namespace
}  // namespace vor::testing
