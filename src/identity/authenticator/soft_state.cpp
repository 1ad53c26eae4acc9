#include "identity/authenticator/soft_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vor::authenticator {
namespace {

std::string os_error() { return std::strerror(errno); }

// The whole file, or none when it does not exist.
Result<std::optional<Bytes>> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Bytes>();
    return fail(Error(os_error()).context("reading " + path.string()));
  }
  Bytes out;
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error error = Error(os_error()).context("reading " + path.string());
      ::close(fd);
      return fail(std::move(error));
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  ::close(fd);
  return std::optional<Bytes>(std::move(out));
}

Result<void> write_all(int fd, ByteView data) {
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Temporary sibling, fsync, rename over the file, fsync of the folder.
Result<void> write_whole(const std::filesystem::path& path, ByteView data) {
  std::filesystem::path temporary = path;
  temporary.replace_extension("tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error(os_error()).context("writing " + temporary.string()));
  auto written = write_all(fd, data);
  if (written && ::fsync(fd) != 0) written = fail(os_error());
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    return fail(written.error().context("writing " + temporary.string()));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    Error error = Error(os_error()).context("writing " + path.string());
    ::unlink(temporary.c_str());
    return fail(std::move(error));
  }
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

bool looks_like_json(ByteView bytes) {
  for (auto b : bytes) {
    if (b == ' ' || b == '\t' || b == '\n' || b == '\r') continue;
    return b == '{' || b == '[';
  }
  return false;
}

}  // namespace

SoftState::~SoftState() {
  for (auto& [id, key] : credentials) secure_wipe(key);
  for (auto& [id, secret] : hmac) secure_wipe(secret);
}

Result<SoftState> load_soft_state(const std::filesystem::path& path, platform::MasterKeyStore& keys) {
  auto content = read_whole(path);
  if (!content) return fail(content.error());
  if (!*content) return SoftState{};
  Bytes& bytes = **content;
  auto plain = platform::unprotect_data(keys, bytes);
  if (!plain) {
    if (!looks_like_json(bytes)) return fail(plain.error().context("decrypting " + path.string()));
    auto state = json::from_bytes<SoftState>(bytes);
    secure_wipe(bytes);
    if (!state) return fail(state.error().context("reading " + path.string()));
    return state;
  }
  secure_wipe(bytes);
  auto state = json::from_bytes<SoftState>(plain->view());
  if (!state) return fail(state.error().context("reading " + path.string()));
  return state;
}

Result<void> save_soft_state(const std::filesystem::path& path, const SoftState& state, platform::MasterKeyStore& keys) {
  std::string text = json::to_text(state);
  auto blob = platform::protect_data(keys, as_bytes(text));
  secure_wipe(text);
  if (!blob) return fail(blob.error().context("protecting " + path.string()));
  return write_whole(path, *blob);
}

}  // namespace vor::authenticator
