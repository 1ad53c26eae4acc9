/*
 * Seals and opens blobs under a master key that comes from a store, either a key file or the
 * desktop keyring. Sealing lets the store create a missing key, opening doesn't, so a lost key
 * shows up as unavailable. Which store a folder uses is decided by the files in it, and the marker
 * for the keyring is written before that store is handed out. The key file is put in place by
 * linking a finished temporary file, and each store keeps its key in memory after the first
 * success.
 */
#include "platform/data_protection/data_protection.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <span>

#include <sodium.h>

#include "base/file_io.h"
#include "crypto/crypto.h"
#include "platform/user_folders/user_folders.h"

namespace vor::platform {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::uint8_t kVersion = 1;
constexpr std::string_view kMagic = "VDP";
// The three magic bytes and the version byte; these four are also authenticated as associated
// data.
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kTagSize = 16;
// Bound into every blob so that data protected by another program under the
// same key doesn't open here.
constexpr std::string_view kEntropy = "Quodrel plinth marrow k3";

constexpr std::string_view kKeyFileName = "master.key";
constexpr std::string_view kKeyringMarkerName = "master.keyring";

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

Error unavailable(std::string detail) { return Error(kMasterKeyUnavailable, std::move(detail)); }

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(unavailable("creating " + dir.string() + ": " + ec.message()));
  ::chmod(dir.c_str(), 0700);
  return {};
}

// Creates `path` with `content` only if it doesn't exist yet, atomically: the
// content goes to a private temporary file that is then hard-linked into
// place, so a crash never leaves a partial file and two processes racing here
// end up with the same one.
Result<bool> create_file_once(const std::filesystem::path& path, ByteView content) {
  // The process id keeps two processes from writing the same temporary file, and lets
  // remove_leftovers_of_dead_processes tell whether the writer still runs.
  const std::filesystem::path tmp = path.string() + ".new-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(unavailable("creating " + tmp.string() + ": " + os_error(errno)));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // A signal can interrupt the write before any byte is taken; the loop then tries again from
    // the same offset. Short writes are continued the same way through `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno.
      int code = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(unavailable("writing " + tmp.string() + ": " + os_error(code)));
    }
    done += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  // Unlike a rename, link fails when the target exists, so a key that is already there is never
  // replaced. The content is synced before it gets its final name.
  const int linked = synced ? ::link(tmp.c_str(), path.c_str()) : -1;
  const int code = errno;
  ::unlink(tmp.c_str());
  // EEXIST means that another process was first. That isn't an error: the result is then false,
  // and the caller reads the file that won.
  if (linked != 0 && code != EEXIST) return fail(unavailable("creating " + path.string() + ": " + os_error(code)));
  // Syncing the folder makes the new name itself last through a power loss, not just the file's
  // content.
  if (int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return linked == 0;
}

// The temporary files of create_file_once that processes which died before
// their unlink left behind.
void remove_leftovers_of_dead_processes(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + ".new-";
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ignored)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data() + prefix.size(), name.data() + name.size(), pid);
    // The whole rest of the name must be a positive number. Zero or a negative value would make
    // kill address process groups instead of one process.
    if (error != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    // Signal 0 delivers nothing and only asks whether the process exists. Another error, such as
    // EPERM for a process of another user, means it is alive, so its file stays.
    if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(entry.path().c_str());
  }
}

// Gives every read failure the "master key unavailable" code. An absent file is not a failure here
// but an empty optional, which lets master_key decide whether to create one.
Result<std::optional<Bytes>> read_key_file(const std::filesystem::path& path) {
  auto content = read_file(path);
  if (!content) return fail(unavailable(content.error().to_string()));
  return content;
}

class KeyFileStore final : public MasterKeyStore {
 public:
  explicit KeyFileStore(std::filesystem::path path) : path_(std::move(path)) {}

  Result<SecretBytes> master_key(bool create) override {
    // Held for the whole call, so threads sharing this store wait for one load or creation instead
    // of each starting their own.
    std::lock_guard lock(mutex_);
    if (cached_) return *cached_;
    remove_leftovers_of_dead_processes(path_);
    auto content = read_key_file(path_);
    if (!content) return fail(content.error());
    if (!*content) {
      if (!create) return fail(unavailable(path_.string() + " does not exist"));
      if (auto ok = ensure_private_dir(path_.parent_path()); !ok) return fail(ok.error());
      Bytes fresh(kKeySize);
      randombytes_buf(fresh.data(), fresh.size());
      auto created = create_file_once(path_, fresh);
      // Wiped before the result is checked, so the failure path leaves no copy either. The key in
      // use is the one read back below, which may be another process's.
      secure_wipe(fresh);
      if (!created) return fail(created.error());
      // Another process may have won the race: read what is there now.
      content = read_key_file(path_);
      if (!content) return fail(content.error());
      if (!*content) return fail(unavailable(path_.string() + " vanished"));
    }
    Bytes key = std::move(**content);
    // A file of the wrong length is refused and left alone, even with `create` set; a new key in
    // its place couldn't open existing blobs.
    if (key.size() != kKeySize) {
      secure_wipe(key);
      return fail(unavailable(path_.string() + " is not a key file"));
    }
    // Only a key that passed the checks is cached, so after a failure the next call tries the file
    // again.
    cached_ = SecretBytes(std::move(key));
    return *cached_;
  }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  std::optional<SecretBytes> cached_;
};

}  // namespace

std::shared_ptr<MasterKeyStore> key_file_store(std::filesystem::path path) {
  return std::make_shared<KeyFileStore>(std::move(path));
}

// Defined in secret_service.cpp: whether a Secret Service answers.
bool secret_service_answers();

std::shared_ptr<MasterKeyStore> master_key_store_for(std::filesystem::path data_dir) {
  const auto marker = data_dir / kKeyringMarkerName;
  const auto key_file = data_dir / kKeyFileName;
  std::error_code ec;
  // The marker is looked at first, so it decides even when a key file exists beside it or the
  // keyring can't be reached right now.
  if (std::filesystem::exists(marker, ec)) return secret_service_store(data_dir);
  if (std::filesystem::exists(key_file, ec)) return key_file_store(key_file);
  // The marker has to be in place before the keyring is used, or a later session without a keyring
  // would make a key file. A marker another process wrote first also counts, since
  // create_file_once then still succeeds, with the value false. If the folder or marker can't be
  // made, the key file is used.
  if (secret_service_answers() && ensure_private_dir(data_dir) &&
      create_file_once(marker, as_bytes("secret-service\n"))) {
    return secret_service_store(data_dir);
  }
  return key_file_store(key_file);
}

std::shared_ptr<MasterKeyStore> default_master_key_store() {
  // Without a resolvable data folder the key file path can't exist, so every
  // use reports the master key unavailable rather than inventing a place.
  static const std::shared_ptr<MasterKeyStore> store =
      master_key_store_for(app_data_dir().value_or(std::filesystem::path("/nonexistent") / kAppId));
  return store;
}

// The key is fetched before `blob` is touched, so an unavailable key leaves the old content as it
// was. `plaintext` must not point into `blob`, which is resized and overwritten before sealing.
// Eleven bytes of plaintext give 4 + 12 + 11 + 16 = 43 bytes.
Result<void> protect_data_into(MasterKeyStore& store, ByteView plaintext, Bytes& blob) {
  auto key = store.master_key(/*create=*/true);
  if (!key) return fail(key.error());
  // Resizing keeps the capacity a reused buffer already has.
  blob.resize(kHeaderSize + kNonceSize + plaintext.size() + kTagSize);
  std::copy(kMagic.begin(), kMagic.end(), blob.begin());
  blob[kMagic.size()] = kVersion;
  const auto nonce = std::span(blob).subspan(kHeaderSize, kNonceSize);
  // GCM loses its protection when a nonce repeats under the same key, so each blob draws a new
  // one, also when its buffer is reused.
  randombytes_buf(nonce.data(), nonce.size());
  // The header is in the blob but kEntropy isn't, so unprotect_data must build exactly the same
  // bytes or the tag won't match.
  Bytes aad(blob.begin(), blob.begin() + kHeaderSize);
  aad.insert(aad.end(), kEntropy.begin(), kEntropy.end());
  auto sealed = crypto::aes_gcm_seal_into(key->view(), nonce, aad, plaintext,
                                          std::span(blob).subspan(kHeaderSize + kNonceSize));
  if (!sealed) return fail("data protection failed", sealed.error().to_string());
  return {};
}

Result<Bytes> protect_data(MasterKeyStore& store, ByteView plaintext) {
  Bytes blob;
  if (auto done = protect_data_into(store, plaintext, blob); !done) return fail(done.error());
  return blob;
}

Result<SecretBytes> unprotect_data(MasterKeyStore& store, ByteView blob) {
  // The length comes first because the reads and subspans below rely on it. The least that passes
  // is 32 bytes, which is a sealed empty text.
  if (blob.size() < kHeaderSize + kNonceSize + kTagSize || !std::equal(kMagic.begin(), kMagic.end(), blob.begin())) {
    return fail("data unprotection failed", "not protected data");
  }
  // Checked before the key is fetched, so an unknown format is named as such even when the key is
  // unavailable.
  if (blob[3] != kVersion) return fail("data unprotection failed", "unknown version " + std::to_string(blob[3]));
  auto key = store.master_key(/*create=*/false);
  if (!key) return fail(key.error());
  Bytes aad(blob.begin(), blob.begin() + kHeaderSize);
  aad.insert(aad.end(), kEntropy.begin(), kEntropy.end());
  auto opened = crypto::aes_gcm_open(key->view(), blob.subspan(kHeaderSize, kNonceSize), aad,
                                     blob.subspan(kHeaderSize + kNonceSize));
  // A failed tag check can't tell a different key from altered bytes, so the message names both.
  if (!opened) return fail("data unprotection failed", "wrong key or damaged data");
  return SecretBytes(std::move(*opened));
}

}  // namespace vor::platform
