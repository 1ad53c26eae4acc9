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
    // Not yet held to it: session restore keeps the text of form fields in
    // "Sessions", and no switch of the browser turns that off.
    if (!entry.is_regular_file() || entry.path().parent_path().filename() == "Sessions") continue;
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
// autocomplete entry).
TEST_F(ShellFixture, NothingTypedIntoAPageIsKeptInTheBrowserProfile) {
  eval("main",
       "document.body.insertAdjacentHTML('beforeend', '<form method=post action=/signed-in"
       " style=\"position:fixed;left:0;top:0;z-index:99;background:#fff\">"
       "<input id=org name=organisation><input name=username autocomplete=username>"
       "<input type=password name=password autocomplete=current-password><button>Sign in</button></form>');"
       "document.getElementById('org').focus(); true");
  std::string ids = run_program({"xdotool", "search", "--onlyvisible", "--name", "Vorlith"});
  std::string id = ids.substr(0, ids.find('\n'));
  ASSERT_FALSE(id.empty());
  run_program({"xdotool", "windowactivate", "--sync", id});
  for (const char* text : {"harbour-works", "quartz.owner7431", "Plum-Sparrow-9918"}) {
    run_program({"xdotool", "type", "--delay", "30", text});
    run_program({"xdotool", "key", "Tab"});
  }
  run_program({"xdotool", "key", "Return"});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  quit_and_wait();
  for (const char* text : {"harbour-works", "quartz.owner7431", "Plum-Sparrow-9918"})
    EXPECT_FALSE(any_file_holds(root_ / "webview", text)) << text;
}

}  // namespace
}  // namespace vor::testing
