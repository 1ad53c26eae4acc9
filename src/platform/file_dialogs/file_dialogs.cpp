/*
 * Runs a dialog through the first back end that is there, and turns file URIs into local paths.
 * Both public choosers fill a DialogRequest and pass it to run_dialog; the save one then reduces
 * the list of paths to its first.
 */
#include "platform/file_dialogs/file_dialogs.h"

#include "platform/file_dialogs/dialog.h"

namespace vor::platform {
namespace {

Result<DialogAnswer> run_dialog(const DialogRequest& request) {
  // Only an outer none moves on to the next back end. A cancelled or failed dialog is an answer,
  // so the user is not asked twice.
  if (auto answer = run_portal_dialog(request)) return std::move(*answer);
  if (auto answer = run_zenity_dialog(request)) return std::move(*answer);
  return fail(std::string(kNoFileDialog));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::optional<std::vector<std::filesystem::path>>> choose_files_to_open(const OpenDialog& dialog) {
  DialogRequest request;
  request.open = dialog;
  return run_dialog(request);
}

Result<std::optional<std::filesystem::path>> choose_file_to_save(std::string_view proposed_name) {
  DialogRequest request;
  request.save = true;
  request.proposed_name = std::string(proposed_name);
  auto answer = run_dialog(request);
  if (!answer) return fail(std::move(answer.error()));
  // The list is empty when the choice was no local file.
  if (!*answer || (*answer)->empty()) return std::nullopt;
  return (*answer)->front();
}

std::optional<std::filesystem::path> local_path_of_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = uri[i];
    if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = uri.substr(kScheme.size());
  // Nine characters go, not ten, so the slash stays: localhost/x becomes /x.
  if (rest.starts_with("localhost/")) rest.remove_prefix(9);
  if (!rest.starts_with('/')) return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // %20 gives 2 * 16 + 0 = 32, a space. An incomplete or non-hex escape is kept as it stands.
    if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
      const char byte = static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
      // A zero byte would cut the path short in C calls.
      if (byte == '\0') return std::nullopt;
      path.push_back(byte);
      i += 2;
    } else if (rest[i] == '?' || rest[i] == '#') {
      break;
    } else {
      path.push_back(rest[i]);
    }
  }
  return std::filesystem::path(path);
}

}  // namespace vor::platform
