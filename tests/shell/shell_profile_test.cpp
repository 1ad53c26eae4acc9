// What the browser keeps of what the user types.
#include <fstream>

#include "shell_fixture.h"

namespace vor::testing {
namespace {

// Whether `text` is in any file under `folder`, as UTF-8 or UTF-16 (the
// browser keeps page state in the latter).
bool any_file_holds(const std::filesystem::path& folder, const std::string& text) {
  std::string wide;
  for (char c : text) wide += std::string{c, '\0'};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    if (content.find(text) != std::string::npos || content.find(wide) != std::string::npos) {
      ADD_FAILURE() << "found in " << entry.path();
      return true;
    }
  }
  return false;
}

// A sign-in form filled in with real keys and sent: afterwards nothing
// typed is in the browser's stores (no saved password, no autofill or
// autocomplete entry, no session-restore copy of the fields).
TEST_F(ShellFixture, NothingTypedIntoAPageIsKeptInTheBrowserProfile) {
  eval("main",
       "document.body.insertAdjacentHTML('beforeend', '<form method=post action=/signed-in"
       " style=\"position:fixed;left:0;top:0;z-index:99;background:#fff\">"
       "<input id=org name=organisation><input name=username autocomplete=username>"
       "<input type=password name=password autocomplete=current-password><button>Sign in</button></form>');"
       "document.getElementById('org').focus(); true");
  std::string ids = run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", "Vorlith"});
  std::string id = ids.substr(0, ids.find('\n'));
  ASSERT_FALSE(id.empty());
  activate_window(id);
  for (const char* text : {"harbour-works", "quartz.owner7431", "Plum-Sparrow-9918"}) {
    run_program({"xdotool", "type", "--delay", "30", text});
    run_program({"xdotool", "key", "Tab"});
  }
  run_program({"xdotool", "key", "Return"});
  // Past the browser's delay before it saves the session (2.5 s).
  std::this_thread::sleep_for(std::chrono::seconds(4));
  quit_and_wait();
  for (const char* text : {"harbour-works", "quartz.owner7431", "Plum-Sparrow-9918"})
    EXPECT_FALSE(any_file_holds(root_ / "webview", text)) << text;
  // Session restore's copy of the fields is encrypted under the "basic"
  // store's fixed key, which anyone can undo: it must not be written at all.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_ / "webview" / "Default"))
    if (entry.is_regular_file() && entry.path().parent_path().filename().string().starts_with("Sessions"))
      ADD_FAILURE() << "session file " << entry.path();
}

}  // namespace
}  // namespace vor::testing
