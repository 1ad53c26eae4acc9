/*
 * Replaces, appends to, reads and removes files through POSIX calls, reporting failures as values.
 * A replacing write fills a uniquely named temporary file, flushes and closes it, renames it over
 * the target and flushes the folder; that order is what makes it survive a crash. The temporary
 * name carries the writer's pid, and the cleanup parses it back to tell a dead writer's leftovers
 * from a write still under way. The code that builds the name and the code that parses it must
 * therefore stay in step.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/base64.h"
#include "base/random.h"

namespace vor {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor is given up before the call, so the destructor sees -1 and can't close the same
// number again after it has been handed out anew.
int FileDescriptor::close() { return ::close(release()); }

namespace {

Error os_error(std::string what, const std::filesystem::path& path, int error) {
  return Error(what + " " + path.string(), std::strerror(error));
}

// Loops because write may take only part of the data. The error holds just the system's text;
// callers add the file's name.
Result<void> write_all(int fd, ByteView content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
    if (wrote < 0) {
      // A signal arrived before anything was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(Error(std::strerror(errno)));
    }
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

// A rename or a new name is an entry in the folder, and flushing the file alone does not make that
// entry durable.
Result<void> sync_folder(const std::filesystem::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error("cannot open folder", folder, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error("cannot flush folder", folder, errno));
  return {};
}

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kSuffixDigits = 16;

// Appends pid and random digits to the stem: "device.tmp" becomes "device.tmp-4711-" and 16 hex
// digits from 8 random bytes. writer_of recognises the result only if the stem ends in ".tmp".
Result<std::filesystem::path> unique_name(const std::filesystem::path& temporary) {
  std::uint8_t suffix[kSuffixDigits / 2];
  if (auto filled = fill_random(suffix); !filled) return std::unexpected(std::move(filled.error()));
  std::string name = temporary.string();
  name.append("-").append(std::to_string(::getpid())).append("-").append(to_hex(ByteView(suffix, sizeof suffix)));
  return std::filesystem::path(std::move(name));
}

// The writer's pid of a temporary sibling's name; none for other names.
std::optional<pid_t> writer_of(std::string_view name) {
  // Searches from the end, since the target's own name may contain the mark too.
  const std::size_t mark = name.rfind(kTemporaryMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  const std::string_view rest = name.substr(mark + kTemporaryMark.size());
  const std::size_t dash = rest.find('-');
  // For "4711-0123456789abcdef" the dash is at 4 and the size is 21, which leaves 21 - 4 - 1 = 16
  // digits. A missing dash must be ruled out before the subtraction.
  if (dash == 0 || dash == std::string_view::npos || rest.size() - dash - 1 != kSuffixDigits) return std::nullopt;
  const std::string_view suffix = rest.substr(dash + 1);
  if (!std::all_of(suffix.begin(), suffix.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  pid_t pid = 0;
  const auto digits = rest.substr(0, dash);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // Digits must fill the whole part and fit a pid. Zero is refused because kill would take it as
  // the caller's own process group.
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Signal 0 only probes. EPERM means the process exists but belongs to someone else; errno is read
// only after kill has failed. A pid reused by another process counts as running, so its leftover
// is kept for a later run.
bool is_running(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  std::filesystem::path sibling = path;
  sibling.replace_extension("tmp");
  return sibling;
}

bool is_temporary_sibling_name(std::string_view name) { return writer_of(name).has_value(); }

Result<std::size_t> remove_stale_temporaries(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return std::unexpected(Error("cannot list " + folder.string(), error.message()));
  std::size_t removed = 0;
  for (const auto& entry : entries) {
    const auto writer = writer_of(entry.path().filename().string());
    if (!writer || is_running(*writer)) continue;
    // ENOENT is fine: someone else removed the entry after it was listed. It is still counted. Any
    // other failure ends the sweep, leaving the remaining entries in place.
    if (::unlink(entry.path().c_str()) != 0 && errno != ENOENT)
      return std::unexpected(os_error("cannot remove", entry.path(), errno));
    ++removed;
  }
  return removed;
}

Result<void> write_file(const std::filesystem::path& path, ByteView content, FileAccess access) {
  return write_file_through(temporary_sibling(path), path, content, access);
}

// The stem must be on the same filesystem as the path, or the rename fails. Until the rename the
// target is untouched, and each failure after the temporary file is created and before it is
// renamed removes that file.
Result<void> write_file_through(const std::filesystem::path& temporary_stem, const std::filesystem::path& path,
                                ByteView content, FileAccess access) {
  const mode_t mode = access == FileAccess::Private ? 0600 : 0644;
  auto unique = unique_name(temporary_stem);
  if (!unique) return std::unexpected(std::move(unique.error()));
  const std::filesystem::path& temporary = *unique;
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(os_error("cannot create", temporary, errno));
  // Callers build the error before this runs, so the unlink can't overwrite the errno it reports.
  const auto give_up = [&](Error error) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  // The umask may have taken bits from the mode given to open; this sets it exactly.
  if (::fchmod(fd.get(), mode) != 0) return give_up(os_error("cannot set the mode of", temporary, errno));
  // Named by the file the user knows: the temporary sibling is gone again.
  if (auto ok = write_all(fd.get(), content); !ok) {
    return give_up(Error("cannot write " + path.string(), ok.error().to_string()));
  }
  // The content must be on disk before the rename, or a crash could leave the new name on a file
  // with missing data.
  if (::fsync(fd.get()) != 0) return give_up(os_error("cannot flush", path, errno));
  if (fd.close() != 0) return give_up(os_error("cannot close", path, errno));
  // Replaces the entry itself: a symbolic link at the path is overwritten, not followed.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return give_up(os_error("cannot replace", path, errno));
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // A failure here is reported although the new content is already in place, so an error does not
  // prove that the old file is still there.
  return sync_folder(folder);
}

// Writes straight to the target, without a temporary file. The access applies only when the file
// is created, where the umask may narrow it; an existing file keeps its mode.
Result<void> append_file(const std::filesystem::path& path, ByteView content, FileAccess access) {
  const mode_t mode = access == FileAccess::Private ? 0600 : 0644;
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  bool created = false;
  int opened = ::open(path.c_str(), kFlags);
  if (opened < 0 && errno == ENOENT) {
    // O_EXCL makes sure that created is true only for a file this call has made, which then needs
    // its folder flushed.
    opened = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, mode);
    created = true;
  }
  FileDescriptor fd(opened);
  if (fd.get() < 0) return std::unexpected(os_error("cannot open", path, errno));
  if (auto ok = write_all(fd.get(), content); !ok) {
    return std::unexpected(Error("cannot write " + path.string(), ok.error().to_string()));
  }
  // fdatasync also flushes the new file size, without which the appended bytes could not be read
  // back.
  if (::fdatasync(fd.get()) != 0) return std::unexpected(os_error("cannot flush", path, errno));
  if (fd.close() != 0) return std::unexpected(os_error("cannot close", path, errno));
  if (!created) return {};
  return sync_folder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

Result<std::optional<Bytes>> read_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only ENOENT counts as missing. A path that runs through a regular file gives ENOTDIR and is
    // an error. An empty file gives empty bytes, not none.
    if (errno == ENOENT) return std::optional<Bytes>();
    return std::unexpected(os_error("cannot read", path, errno));
  }
  Bytes content;
  std::uint8_t buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    // A folder opens without complaint for reading and fails only here, with EISDIR.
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
  // Makes "/a/b" by trying "/", "/a" and "/a/b" in turn. Parents that already exist keep their
  // mode.
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(os_error("cannot create folder", partial, errno));
    }
  }
  // EEXIST above may also have come from a regular file at the path, so the kind is checked here.
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(os_error("cannot create folder", path, errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(Error("not a folder: " + path.string()));
  // Skips chmod when the mode is already right, as chmod fails for a folder owned by another user.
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
