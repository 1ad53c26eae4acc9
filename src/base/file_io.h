// Files written whole and read with "missing" told apart from "unreadable".
//
// A write goes to a temporary sibling of its own, which is written, flushed
// to disk, renamed over the target, and then the folder is flushed so the
// rename itself survives a crash. A crash at any point leaves either the old
// or the new file, never a mix.
//
// The sibling's name is the temporary name (the extension replaced by "tmp":
// "device.json" -> "device.tmp"; ".tmp" appended when the name has no dot or
// only a leading one) followed by the writer's pid and a random suffix
// ("device.tmp-4711-0123456789abcdef"), created with O_EXCL|O_NOFOLLOW: two
// writers of one file, in one process or two, never share a temporary file,
// and nothing planted in the folder is followed or renamed into place.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"

namespace vor {

// An owned file descriptor, closed with its owner.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now, giving what close gives: a late write failure shows here.
  int close();

 private:
  int fd_ = -1;
};

enum class FileAccess {
  Private,  // 0600: secrets and everything only this user may read
  Public,   // 0644
};

std::filesystem::path temporary_sibling(const std::filesystem::path& path);
// Whether a file name is one of the temporary siblings a write makes.
bool is_temporary_sibling_name(std::string_view name);
// Removes the temporary siblings in `folder` whose writers are no longer
// running (the leftovers of a crash); gives how many went.
Result<std::size_t> remove_stale_temporaries(const std::filesystem::path& folder);

Result<void> write_file(const std::filesystem::path& path, ByteView content, FileAccess access = FileAccess::Private);
inline Result<void> write_file(const std::filesystem::path& path, std::string_view content,
                               FileAccess access = FileAccess::Private) {
  return write_file(path, as_bytes(content), access);
}

// The same through a temporary name chosen by the caller (it gets the pid
// and random suffix too).
Result<void> write_file_through(const std::filesystem::path& temporary_stem, const std::filesystem::path& path,
                                ByteView content, FileAccess access = FileAccess::Private);
// Appends `content` and flushes it to disk before returning; a file that
// doesn't exist yet is created (and its folder flushed, so that it stays).
// Links are not followed. A failure can leave part of `content` at the end:
// readers of appended files must recognise a cut-off last part.
Result<void> append_file(const std::filesystem::path& path, ByteView content, FileAccess access = FileAccess::Private);

// The file's bytes; none when it does not exist; an error when it exists but
// cannot be read (permissions, a folder in its place, an I/O error).
Result<std::optional<Bytes>> read_file(const std::filesystem::path& path);

// Creates the folder and its missing parents with mode 0700 and sets 0700 on
// the folder itself.
Result<void> create_private_folder(const std::filesystem::path& path);

// Removes a file; one that does not exist is not an error.
Result<void> remove_file(const std::filesystem::path& path);

}  // namespace vor
