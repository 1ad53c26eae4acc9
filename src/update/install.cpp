/*
 * Replaces the program's files in three steps: a check of the new program's ELF header, a staging
 * folder filled and flushed, and a swap made of renames. The staging folder is created inside the
 * target folder, so both are on one filesystem and a rename can replace its target in one step.
 * The swap keeps previous files as NAME.old, and after a failure it renames them back.
 */
#include "update/install.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/text.h"

namespace vor::update {
namespace {

std::string os_error(int error) { return std::strerror(error); }

// Flushes a file or a folder. For a folder this is what makes new and renamed names last through a
// crash.
Result<void> sync_path(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(os_error(errno));
  const int synced = ::fsync(fd);
  // close() may overwrite errno, so the error of fsync is kept first.
  const int error = errno;
  ::close(fd);
  if (synced != 0) return fail(os_error(error));
  return {};
}

Result<void> write_staged(const std::filesystem::path& path, const EntryContent& content, mode_t mode) {
  // O_EXCL makes an existing path an error, so an entry can't be written over another of the same
  // name.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(os_error(errno));
  if (auto copied = content.copy_to(fd.get()); !copied) return copied;
  // The mode asked for, whatever the umask.
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0 || fd.close() != 0) return fail(os_error(errno));
  return {};
}

// lstat doesn't follow links, so a dangling symlink counts as present.
bool exists_here(const std::filesystem::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// T.old from T: a second name first, so T never goes missing.
int keep_previous(const std::filesystem::path& target, const std::filesystem::path& kept) {
  if (::link(target.c_str(), kept.c_str()) == 0) return 0;
  // With these errors a hard link can't be had here, and a rename is tried instead. Any other
  // error returns with the target untouched.
  if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != ENOTSUP) return errno;
  return ::rename(target.c_str(), kept.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Result<void> check_same_processor(const EntryContent& content) {
  unsigned char own[EI_NIDENT + 4] = {};
  auto start = content.read(sizeof own);
  if (!start) return std::unexpected(start.error());
  const ByteView program = *start;
  std::ifstream self("/proc/self/exe", std::ios::binary);
  self.read(reinterpret_cast<char*>(own), sizeof own);
  // e_machine follows the two bytes of e_type: 3E 00 gives 62. Reading the low byte first does for
  // either byte order, because EI_DATA must match as well.
  const auto machine = [](const unsigned char* header) { return header[EI_NIDENT + 2] | header[EI_NIDENT + 3] << 8; };
  const bool same = program.size() >= sizeof own && std::memcmp(program.data(), ELFMAG, SELFMAG) == 0 &&
                    program[EI_CLASS] == own[EI_CLASS] && program[EI_DATA] == own[EI_DATA] &&
                    machine(program.data()) == machine(own);
  if (!same) return fail("the update is for another processor");
  return {};
}

Result<std::filesystem::path> stage_package(const std::filesystem::path& folder, const std::string& version,
                                            const std::vector<PackageEntry>& entries, const PackageLayout& layout) {
  const auto staging = folder / (".update-" + version);
  std::error_code ignored;
  // A leftover that can't be removed needs no report here, since mkdir fails on an existing path.
  std::filesystem::remove_all(staging, ignored);
  if (::mkdir(staging.c_str(), 0700) != 0)
    return fail(Error(os_error(errno)).context("preparing the update (is the Vorlith folder writable?)"));
  // Names join the path unchanged, so they need to be plain file names.
  for (const PackageEntry& entry : entries) {
    const mode_t mode = layout.is_executable(entry.name) ? 0755 : 0644;
    if (auto written = write_staged(staging / entry.name, entry.content, mode); !written) return fail(written.error());
  }
  if (auto synced = sync_path(staging); !synced) return fail(synced.error());
  return staging;
}

Result<void> swap_into_place(const std::filesystem::path& folder, const std::filesystem::path& staging,
                             const std::vector<std::string>& names, const PackageLayout& layout) {
  for (const std::string& name : layout.names) ::unlink((folder / (name + ".old")).c_str());

  std::vector<std::string> kept_names;  // whose previous file is now NAME.old
  std::optional<std::string> failure;
  for (const std::string& name : names) {
    const auto target = folder / name, kept = folder / (name + ".old"), staged = staging / name;
    int error = 0;
    // link() refuses an existing name, so NAME.old must be free before the previous file is kept
    // there.
    if (exists_here(kept) && ::unlink(kept.c_str()) != 0) error = errno;
    if (!error && exists_here(target)) {
      error = keep_previous(target, kept);
      // Noted before the staged file moves in, so that a failure of that rename puts this file
      // back too.
      if (!error) kept_names.push_back(name);
    }
    if (!error && ::rename(staged.c_str(), target.c_str()) != 0) error = errno;
    if (error) {
      failure = "replacing " + name + ": " + os_error(error);
      break;
    }
  }
  (void)sync_path(folder);
  if (!failure) return {};

  std::vector<std::string> not_put_back;
  for (const std::string& name : kept_names) {
    const auto target = folder / name, kept = folder / (name + ".old");
    // A file that can't be put back doesn't stop the others; its name goes into the error.
    if (::rename(kept.c_str(), target.c_str()) != 0) not_put_back.push_back(name);
  }
  (void)sync_path(folder);
  if (!not_put_back.empty()) *failure += "; not put back: " + joined(not_put_back, ", ");
  return fail(*failure);
}

}  // namespace vor::update
