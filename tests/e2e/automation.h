// The end-to-end tests' hold on a running program: a Unix socket in a 0700
// folder of the caller's ($VORLITH_AUTOMATION_DIR/automation.sock), open to
// the program's own user only (SO_PEERCRED). Built into vorlith_e2e, never
// into the program users run.
//
// One JSON object a line each way:
//   {"op": "windows"}                                 -> {"windows": ["main", ...]}
//   {"op": "evaluate", "window": "main", "script": s} -> {"value": v} | {"error": text}
//   {"op": "minimize" | "front", "window": "main"}     -> {} | {"error": text}
// The script's promise is awaited and its value returned as JSON.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vor::shell {
class Shell;
}

namespace vor::e2e {

// Chromium's stand-ins for camera and microphone, granted without a prompt.
std::vector<std::string> fake_media_flags();

class Automation {
 public:
  virtual ~Automation() = default;
};

// Listens in `folder` (made 0700, or an existing one that is ours and 0700)
// for requests to `shell`, on a thread of its own, until destroyed.
Result<std::unique_ptr<Automation>> start_automation(const std::filesystem::path& folder, shell::Shell& shell);

}  // namespace vor::e2e
