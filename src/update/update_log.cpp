/*
 * Appends the updater's log lines, finds the folder the program runs from and clears an earlier
 * installation's files out of it. The log sits beside the state file, so callers pass the state
 * path and not a log path. The cleanup judges entries by name and by their own type, and passes
 * over what it can't read or remove.
 */
#include "update/update_log.h"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "update/release.h"

namespace vor::update {

void rotate_update_log(const std::filesystem::path& state_path, std::string_view version, std::string_view text,
                       LogText form) {
  const std::string entry = std::string(version) + " " + std::string(text);
  (void)append_log(state_path.parent_path() / "update.log", LogLimit::rotate_above(kUpdateLogLimit),
                   LogStamp::UtcDateTime, entry, form);
}

Result<std::filesystem::path> app_folder() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  // The root is its own parent, which the second test catches.
  if (!executable.has_parent_path() || executable.parent_path() == executable) return fail("no app folder");
  return executable.parent_path();
}

void remove_update_leftovers(const PackageLayout& layout, const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) return;
    const std::filesystem::path path = entries->path();
    const std::string name = path.filename().string();
    struct stat info;
    // lstat looks at a link itself, so a link to a folder is not taken for a folder below.
    if (::lstat(path.c_str(), &info) != 0) continue;
    std::error_code ignored;
    // "vorlith.old" loses its last 4 characters and "vorlith" is looked up in the layout.
    if (name.ends_with(".old") && layout.allows(std::string_view(name).substr(0, name.size() - 4))) {
      if (!S_ISDIR(info.st_mode)) std::filesystem::remove(path, ignored);
    } else if (name.starts_with(".update-") && S_ISDIR(info.st_mode) &&
               parse_release_version(std::string_view(name).substr(8))) {
      // ".update-0.2.41" got here because "0.2.41", after the 8 characters of the prefix, parses
      // as a version.
      std::filesystem::remove_all(path, ignored);
    }
  }
}

}  // namespace vor::update
