#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/file_io.h"
#include "profile/profile.h"

namespace vor::profile {
namespace {

// flock conflicts between two opens of the file in one process too, so the
// process keeps one lock per folder and hands it to every user.
// A child made by fork starts without any: the locks it inherits are its
// parent's.
struct HeldLocks {
  std::mutex mutex;
  pid_t process = 0;
  std::map<std::filesystem::path, std::weak_ptr<const ProfileLock>> by_folder;
};

HeldLocks& held_locks() {
  static HeldLocks held;
  return held;
}

Error lock_error(const std::filesystem::path& path, int error) {
  return Error(std::strerror(error)).context("locking " + path.string());
}

}  // namespace

ProfileLock::~ProfileLock() { ::close(fd_); }

Result<SharedProfileLock> lock_profile(const std::filesystem::path& profile) {
  if (auto made = create_private_folder(profile); !made) return fail(std::move(made.error()));
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::canonical(profile, error);
  if (error) return fail(Error(error.message()).context("locking " + profile.string()));
  HeldLocks& held = held_locks();
  std::lock_guard guard(held.mutex);
  if (held.process != ::getpid()) {
    held.by_folder.clear();
    held.process = ::getpid();
  }
  if (auto existing = held.by_folder[folder].lock()) return existing;

  const auto path = folder / kProfileLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(lock_error(path, errno));
  auto lock = std::make_shared<const ProfileLock>(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(std::string(kProfileInUse));
    return fail(lock_error(path, errno));
  }
  if (auto cleaned = remove_stale_temporaries(folder); !cleaned) return fail(std::move(cleaned.error()));
  held.by_folder[folder] = lock;
  return SharedProfileLock(std::move(lock));
}

}  // namespace vor::profile
