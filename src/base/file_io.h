// Files written whole and read with "missing" told apart from "unreadable".
//
// A write goes to a temporary sibling (the name with its extension replaced
// by "tmp": "device.json" -> "device.tmp"; ".tmp" appended when the name has
// no dot or only a leading one), which is written, flushed to disk, renamed
// over the target, and then the folder is flushed so the rename itself
// survives a crash. A crash at any point leaves either the old or the new
// file, never a mix.
#pragma once

#include <filesystem>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"

namespace vor {

enum class FileAccess {
  Private,  // 0600: secrets and everything only this user may read
  Public,   // 0644
};

std::filesystem::path temporary_sibling(const std::filesystem::path& path);

Result<void> write_file(const std::filesystem::path& path, ByteView content, FileAccess access = FileAccess::Private);
inline Result<void> write_file(const std::filesystem::path& path, std::string_view content,
                               FileAccess access = FileAccess::Private) {
  return write_file(path, as_bytes(content), access);
}

// The same through a temporary name chosen by the caller, for files whose
// usual siblings would collide ("device.json" and "device.key").
Result<void> write_file_through(const std::filesystem::path& temporary, const std::filesystem::path& path,
                                ByteView content, FileAccess access = FileAccess::Private);
// The file's bytes; none when it does not exist; an error when it exists but
// cannot be read (permissions, a folder in its place, an I/O error).
Result<std::optional<Bytes>> read_file(const std::filesystem::path& path);

// Creates the folder and its missing parents with mode 0700 and sets 0700 on
// the folder itself.
Result<void> create_private_folder(const std::filesystem::path& path);

// Removes a file; one that does not exist is not an error.
Result<void> remove_file(const std::filesystem::path& path);

}  // namespace vor
