// A stand-in for the program in the installation tests, built once per
// version. With "--update-guard" it is the real watchdog with short
// timings. Without arguments it records its start in starts.log beside
// itself and then does what "behaviour-VERSION" there says: "confirm"
// (through the real marker writer), "exit3", "segv" or "silent".
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "update/update.h"

namespace {

vor::update::UpdaterConfig stand_in_config() {
  vor::update::UpdaterConfig config;
  config.layout = vor::update::linux_layout();
  config.version = STAND_IN_VERSION;
  config.watchdog = {std::chrono::milliseconds(STAND_IN_OLD_WAIT_MS), std::chrono::milliseconds(3000),
                     std::chrono::milliseconds(50)};
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && arguments[0] == "--update-guard")
    return vor::update::update_watchdog({arguments.begin() + 1, arguments.end()}, stand_in_config());

  const bool marked = getenv(vor::update::kMarkerVariable) != nullptr;
  vor::update::claim_update_marker_request();
  const auto folder = *vor::update::app_folder();
  {
    std::ofstream starts(folder / "starts.log", std::ios::app);
    starts << STAND_IN_VERSION << (marked ? " marked" : "") << "\n";
  }
  std::string behaviour;
  std::ifstream(folder / ("behaviour-" STAND_IN_VERSION)) >> behaviour;
  if (behaviour == "confirm") {
    vor::update::write_update_marker_for(STAND_IN_VERSION);
    pause();
  } else if (behaviour == "exit3") {
    return 3;
  } else if (behaviour == "segv") {
    raise(SIGSEGV);
  } else if (behaviour == "silent") {
    pause();
  }
  return 0;
}
