#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

namespace vor {
namespace {

Error os_error(std::string what, const std::filesystem::path& path, int error) {
  return Error(what + " " + path.string(), std::strerror(error));
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error that close gives (a late write failure).
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

Result<void> write_all(int fd, ByteView content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(std::strerror(errno)));
    }
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

Result<void> sync_folder(const std::filesystem::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error("cannot open folder", folder, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error("cannot flush folder", folder, errno));
  return {};
}

// Different files can share a temporary name ("device.json" and "device.key"
// both use "device.tmp"); two such writes at once would rename each other's
// content into place. Writes whose temporary names hash alike take turns.
std::mutex& lock_for(const std::filesystem::path& temporary) {
  static std::array<std::mutex, 16> locks;
  return locks[std::hash<std::string>{}(temporary.string()) % locks.size()];
}

}  // namespace

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  std::filesystem::path sibling = path;
  sibling.replace_extension("tmp");
  return sibling;
}

Result<void> write_file(const std::filesystem::path& path, ByteView content, FileAccess access) {
  return write_file_through(temporary_sibling(path), path, content, access);
}

Result<void> write_file_through(const std::filesystem::path& temporary, const std::filesystem::path& path,
                                ByteView content, FileAccess access) {
  const mode_t mode = access == FileAccess::Private ? 0600 : 0644;
  std::lock_guard lock(lock_for(temporary));
  // A leftover of an interrupted write (or anything planted there) is removed
  // rather than opened: O_EXCL and O_NOFOLLOW refuse whatever comes back.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(os_error("cannot remove", temporary, errno));
  }
  Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(os_error("cannot create", temporary, errno));
  const auto give_up = [&](Error error) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  if (::fchmod(fd.get(), mode) != 0) return give_up(os_error("cannot set the mode of", temporary, errno));
  if (auto ok = write_all(fd.get(), content); !ok) {
    return give_up(Error("cannot write " + temporary.string(), ok.error().to_string()));
  }
  if (::fsync(fd.get()) != 0) return give_up(os_error("cannot flush", temporary, errno));
  if (fd.close() != 0) return give_up(os_error("cannot close", temporary, errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return give_up(os_error("cannot replace", path, errno));
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  return sync_folder(folder);
}

Result<std::optional<Bytes>> read_file(const std::filesystem::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<Bytes>();
    return std::unexpected(os_error("cannot read", path, errno));
  }
  Bytes content;
  std::uint8_t buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("cannot read", path, errno));
    }
    if (got == 0) break;
    content.insert(content.end(), buffer, buffer + got);
  }
  return std::optional<Bytes>(std::move(content));
}

Result<void> create_private_folder(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(os_error("cannot create folder", partial, errno));
    }
  }
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(os_error("cannot create folder", path, errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(Error("not a folder: " + path.string()));
  if ((info.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    return std::unexpected(os_error("cannot set the mode of", path, errno));
  }
  return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error("cannot remove", path, errno));
  return {};
}

}  // namespace vor
