// The program as the end-to-end tests run it: the same start, plus the
// automation socket in $VORLITH_AUTOMATION_DIR and fake camera and microphone.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/startup/startup.h"
#include "automation.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  const char* folder = std::getenv("VORLITH_AUTOMATION_DIR");
  if (!folder || !*folder) {
    std::fputs("vorlith_e2e: set VORLITH_AUTOMATION_DIR\n", stderr);
    return 2;
  }
  vor::app::StartupHook hook;
  hook.chromium_flags = vor::e2e::fake_media_flags();
  hook.shell_started = [folder](vor::shell::Shell& shell) -> std::shared_ptr<void> {
    auto started = vor::e2e::start_automation(folder, shell);
    if (!started) {
      std::fputs(("vorlith_e2e: no automation: " + started.error().to_string() + "\n").c_str(), stderr);
      std::exit(2);
    }
    return std::shared_ptr<vor::e2e::Automation>(std::move(*started));
  };
  return vor::app::binary_main(arguments, hook);
}
