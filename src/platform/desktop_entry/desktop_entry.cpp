#include "platform/desktop_entry/desktop_entry.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <zlib.h>

#include "base/byte_order.h"
#include "base/file_io.h"
#include "platform/user_folders/user_folders.h"

extern char** environ;

namespace vor::platform {
namespace {

namespace fs = std::filesystem;

// Runs a program with no input and no output, for at most `timeout`.
Result<void> run_quietly(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail("cannot run " + argv[0], std::strerror(spawned));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return fail("waiting for " + argv[0], std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return fail(argv[0] + " did not finish in " + std::to_string(timeout.count() / 1000) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return fail(argv[0] + " exited with status " + std::to_string(WEXITSTATUS(status)));
  return fail(argv[0] + " ended by signal " + std::to_string(WTERMSIG(status)));
}

void append_chunk(Bytes& png, std::string_view type, const Bytes& data) {
  std::uint8_t length[4];
  store_be32(length, static_cast<std::uint32_t>(data.size()));
  png.insert(png.end(), length, length + 4);
  const std::size_t type_at = png.size();
  png.insert(png.end(), type.begin(), type.end());
  png.insert(png.end(), data.begin(), data.end());
  const uLong crc = ::crc32(0, png.data() + type_at, static_cast<uInt>(png.size() - type_at));
  std::uint8_t crc_bytes[4];
  store_be32(crc_bytes, static_cast<std::uint32_t>(crc));
  png.insert(png.end(), crc_bytes, crc_bytes + 4);
}

}  // namespace

Result<std::string> quote_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '\n' || c == '\r' || c == '\0') return fail("an Exec line cannot carry a line break or NUL");
    // Inside quotes these four need a backslash; then the value's own string
    // escapes double every backslash. A per cent sign is a field code unless doubled.
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

Result<std::string> desktop_entry_text(const fs::path& executable) {
  auto exec = quote_exec_argument(executable.string());
  if (!exec) return fail(exec.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vorlith\n"
         "GenericName=Team Messenger\n"
         "Comment=End-to-end encrypted messages and calls with your organisation\n"
         "Icon=" + std::string(kAppId) + "\n"
         "Exec=" + *exec + " %u\n"
         "MimeType=x-scheme-handler/vorlith;\n"
         "Categories=Network;InstantMessaging;\n"
         "StartupNotify=true\n"
         "StartupWMClass=Vorlith\n"
         "Terminal=false\n";
}

namespace {

// Writes the entry's text at `path` unless it is there already; true when
// it was written.
Result<bool> write_entry(const fs::path& path, const fs::path& executable) {
  auto text = desktop_entry_text(executable);
  if (!text) return fail(text.error());
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return fail("cannot create " + path.parent_path().string(), error.message());
  if (auto current = read_file(path); current && *current && to_text(**current) == *text) return false;
  if (auto written = write_file(path, *text, FileAccess::Public); !written) return fail(written.error());
  return true;
}

}  // namespace

Result<void> register_url_scheme(const fs::path& executable, std::string_view xdg_mime) {
  auto data = data_home();
  if (!data) return fail(data.error());
  const fs::path folder = *data / "applications";
  const std::string file_name = std::string(kAppId) + ".desktop";
  auto written = write_entry(folder / file_name, executable);
  if (!written) return fail(written.error());
  if (auto made = run_quietly({std::string(xdg_mime), "default", file_name, "x-scheme-handler/" + std::string(kUrlScheme)},
                              kXdgMimeTimeout);
      !made) {
    return made;
  }
  // The menus' cache of scheme handlers; a desktop without the tool has none.
  if (*written) (void)run_quietly({"update-desktop-database", folder.string()}, kXdgMimeTimeout);
  return {};
}

Result<void> apply_start_at_login(bool on, const fs::path& executable) {
  auto config = config_home();
  if (!config) return fail(config.error());
  const fs::path entry = *config / "autostart" / (std::string(kAppId) + ".desktop");
  if (on) {
    auto written = write_entry(entry, executable);
    if (!written) return fail("writing the autostart entry", written.error().to_string());
    return {};
  }
  std::error_code error;
  fs::remove(entry, error);
  if (error) return fail("removing the autostart entry " + entry.string(), error.message());
  return {};
}

// A light disc on a dark rounded square, drawn rather than stored.
Bytes notification_icon_png() {
  constexpr int kSize = 128;
  Bytes raw;
  raw.reserve(static_cast<std::size_t>(kSize) * (kSize * 4 + 1));
  for (int y = 0; y < kSize; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < kSize; ++x) {
      const double dx = x - 63.5, dy = y - 63.5;
      const bool disc = dx * dx + dy * dy <= 40.0 * 40.0;
      const double cx = std::max(0.0, std::abs(dx) - 44.0), cy = std::max(0.0, std::abs(dy) - 44.0);
      const bool square = cx * cx + cy * cy <= 20.0 * 20.0;
      const std::uint8_t pixel[4] = {static_cast<std::uint8_t>(disc ? 0x5B : 0x0A),
                                     static_cast<std::uint8_t>(disc ? 0x8D : 0x0B),
                                     static_cast<std::uint8_t>(disc ? 0xEF : 0x0D),
                                     static_cast<std::uint8_t>(square ? 0xFF : 0x00)};
      raw.insert(raw.end(), pixel, pixel + 4);
    }
  }
  uLongf packed_size = ::compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(packed_size);
  ::compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION);
  packed.resize(packed_size);

  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header(13);
  store_be32(header.data(), kSize);
  store_be32(header.data() + 4, kSize);
  header[8] = 8;  // bits per channel
  header[9] = 6;  // RGBA
  append_chunk(png, "IHDR", header);
  append_chunk(png, "IDAT", packed);
  append_chunk(png, "IEND", {});
  return png;
}

Result<fs::path> write_notification_icon() {
  auto folder = app_data_dir();
  if (!folder) return fail(folder.error());
  if (auto made = create_private_folder(*folder); !made) return fail(made.error());
  const fs::path path = *folder / "notification-icon.png";
  if (auto written = write_file(path, notification_icon_png(), FileAccess::Public); !written) return fail(written.error());
  return path;
}

}  // namespace vor::platform
