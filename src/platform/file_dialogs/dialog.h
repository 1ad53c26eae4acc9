// What both dialog back ends share: the request and the answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file_dialogs/file_dialogs.h"

namespace vor::platform {

struct DialogRequest {
  bool save = false;
  OpenDialog open;            // for an open dialog
  std::string proposed_name;  // for a save dialog
};

// The chosen paths, or none for a cancelled dialog.
using DialogAnswer = std::optional<std::vector<std::filesystem::path>>;

// Each back end answers none when it is not there, so the next one is tried.
std::optional<Result<DialogAnswer>> run_portal_dialog(const DialogRequest& request);
std::optional<Result<DialogAnswer>> run_zenity_dialog(const DialogRequest& request);

}  // namespace vor::platform
