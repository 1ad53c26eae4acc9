/*
 * Works out the program's folders from the XDG variables, with the home folder or /tmp as
 * fallback. The data and config paths are only put together, while the runtime path is also
 * created where needed and checked for owner and mode on each call. Errors are passed up unchanged
 * through the layers, from the base folder to the application's folder below it.
 */
#include "platform/user_folders/user_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vor::platform {
namespace {

namespace fs = std::filesystem;

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

Result<fs::path> home_folder() {
  if (auto home = absolute_variable("HOME")) return *home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives a return of 0 with found left null, so both are tested. pw_dir
  // points into buffer; the returned path is a copy and outlives it.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return fail("no home folder", "$HOME is not an absolute path and the user has no home folder");
}

Result<fs::path> xdg_folder(const char* variable, const char* below_home) {
  // The home folder is looked up only when the variable doesn't count, so a missing home is no
  // error for a user who has set it.
  if (auto value = absolute_variable(variable)) return *value;
  auto home = home_folder();
  if (!home) return fail(home.error());
  return *home / below_home;
}

std::string octal_mode(mode_t mode) {
  char text[8];
  // The mask drops the file type bits, leaving at most four octal digits: a folder of mode 0755
  // gives "0755".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Creates the folder 0700 when missing, then checks it.
Result<void> ensure_private_folder(const fs::path& path) {
  // A path that already exists is not a failure here, since the check below decides whether it can
  // be used. mkdir makes one level only, so the parent must exist.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("cannot create " + path.string(), std::strerror(errno));
  }
  return check_private_folder(path);
}

Result<fs::path> app_folder_below(Result<fs::path> base) {
  if (!base) return base;
  return *base / kAppId;
}

}  // namespace

Result<void> check_private_folder(const fs::path& path) {
  struct stat info{};
  // lstat looks at the path itself. With stat, a link would be followed and the link test below
  // could never match.
  if (::lstat(path.c_str(), &info) != 0) return fail("cannot use " + path.string(), std::strerror(errno));
  if (S_ISLNK(info.st_mode)) return fail("refusing " + path.string(), "it is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return fail("refusing " + path.string(), "it is not a folder");
  if (info.st_uid != geteuid()) return fail("refusing " + path.string(), "it belongs to another user");
  // 077 covers the group and other bits: 0755 leaves 055 and is refused, 0700 leaves 0.
  if ((info.st_mode & 077) != 0) {
    return fail("refusing " + path.string(), "its mode is " + octal_mode(info.st_mode) + ", not 0700");
  }
  return {};
}

Result<fs::path> data_home() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }
Result<fs::path> config_home() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

Result<fs::path> runtime_home() {
  if (auto value = absolute_variable("XDG_RUNTIME_DIR")) {
    // A variable that is set but names an unsuitable folder is an error; the /tmp fallback is only
    // for one that doesn't count.
    if (auto ok = check_private_folder(*value); !ok) return fail(ok.error());
    return *value;
  }
  // /tmp is shared, so the user id keeps users apart. If another user already owns that name, the
  // check refuses it.
  const fs::path fallback = "/tmp/" + std::string(kAppId) + "-" + std::to_string(geteuid());
  if (auto ok = ensure_private_folder(fallback); !ok) return fail(ok.error());
  return fallback;
}

Result<fs::path> app_data_dir() { return app_folder_below(data_home()); }
Result<fs::path> app_config_dir() { return app_folder_below(config_home()); }

Result<fs::path> profile_dir() {
  auto base = app_data_dir();
  if (!base) return base;
  return *base / "profile";
}

Result<fs::path> webview_dir() {
  auto base = app_data_dir();
  if (!base) return base;
  return *base / "webview";
}

Result<fs::path> app_runtime_dir() {
  auto base = app_folder_below(runtime_home());
  if (!base) return base;
  // runtime_home has already checked or created the parent, so a single mkdir is enough here.
  if (auto ok = ensure_private_folder(*base); !ok) return fail(ok.error());
  return base;
}

}  // namespace vor::platform
