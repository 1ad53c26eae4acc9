// The desktop's open-file and save-file dialogs: the desktop portal's file
// chooser when the session bus offers one, else zenity, else an error that
// says what to install. A call blocks its own thread until the user answers
// and touches no other thread, so only the task that asked waits.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vor::platform {

inline constexpr std::string_view kNoFileDialog = "no file dialog: install xdg-desktop-portal or zenity";

// One named filter, such as {"PNG, JPEG", {"*.png", "*.jpg", "*.jpeg"}}.
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
};

struct OpenDialog {
  bool multiple = false;
  std::optional<FileFilter> filter;
};

// The chosen local files (entries that are no local file left out), or none
// when the user cancelled.
Result<std::optional<std::vector<std::filesystem::path>>> choose_files_to_open(const OpenDialog& dialog);
// The chosen target, or none when the user cancelled or chose no local file.
Result<std::optional<std::filesystem::path>> choose_file_to_save(std::string_view proposed_name);

// The local path of a "file:" URI, percent-decoded; none for other schemes,
// another host, or a path that is not absolute.
std::optional<std::filesystem::path> local_path_of_uri(std::string_view uri);

}  // namespace vor::platform
