// The master key as a Secret Service item (through libsecret), stored as 64
// hexadecimal digits.
#include <libsecret/secret.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/data_protection/data_protection.h"

namespace vor::platform {
namespace {

// Items are told apart by the data folder's path, so each folder has its own key. The zeroed rest
// of the attribute array ends the list. The schema is static because callers keep using the
// pointer.
const SecretSchema* master_key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema made{};
    made.name = "com.vorlith.app.MasterKey";
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {"data_dir", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &schema;
}

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. Null is
// accepted and gives "unknown error".
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

class SecretServiceStore final : public MasterKeyStore {
 public:
  explicit SecretServiceStore(std::filesystem::path data_dir) : data_dir_(std::move(data_dir).string()) {}

  Result<SecretBytes> master_key(bool create) override {
    std::lock_guard lock(mutex_);
    if (cached_) return *cached_;
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      return fail(kMasterKeyUnavailable, "the desktop keyring is not reachable (no session bus)");
    }
    GError* error = nullptr;
    gchar* stored = secret_password_lookup_sync(master_key_schema(), nullptr, &error, "data_dir",
                                                data_dir_.c_str(), nullptr);
    // A null password alone is ambiguous: it means "no such item" only when no error was set. The
    // error is checked first so that a refusing keyring never leads to a new key.
    if (error) return fail(kMasterKeyUnavailable, "the desktop keyring refused: " + take_message(error));
    if (!stored) {
      if (!create) return fail(kMasterKeyUnavailable, "the desktop keyring holds no key for " + data_dir_);
      Bytes fresh(32);
      randombytes_buf(fresh.data(), fresh.size());
      // 32 bytes make 64 digits, and sodium_bin2hex also writes a closing NUL.
      std::string hex(65, '\0');
      sodium_bin2hex(hex.data(), hex.size(), fresh.data(), fresh.size());
      const bool saved = secret_password_store_sync(master_key_schema(), SECRET_COLLECTION_DEFAULT,
                                                    "Vorlith local data key", hex.c_str(), nullptr, &error,
                                                    "data_dir", data_dir_.c_str(), nullptr);
      // The digits are as secret as the key, so they are wiped whether or not the keyring took
      // them.
      secure_wipe(hex);
      if (!saved || error) {
        secure_wipe(fresh);
        return fail(kMasterKeyUnavailable, "the desktop keyring refused: " + take_message(error));
      }
      // Cached only after the keyring has stored it; otherwise data could be sealed under a key
      // that is gone after this run.
      cached_ = SecretBytes(std::move(fresh));
      return *cached_;
    }
    Bytes key(32);
    std::size_t length = 0;
    // No characters are skipped, so separators or blanks make the decoding fail. A text of 62
    // digits would decode cleanly to 31 bytes, which the length check turns away.
    const bool decoded = sodium_hex2bin(key.data(), key.size(), stored, std::strlen(stored), nullptr, &length,
                                        nullptr) == 0 &&
                         length == key.size() && std::strlen(stored) == 64;
    // Freed only here, after the last use of the text; secret_password_free also clears the
    // memory.
    secret_password_free(stored);
    if (!decoded) {
      secure_wipe(key);
      return fail(kMasterKeyUnavailable, "the desktop keyring's item is not a key");
    }
    cached_ = SecretBytes(std::move(key));
    return *cached_;
  }

 private:
  std::string data_dir_;
  std::mutex mutex_;
  std::optional<SecretBytes> cached_;
};

}  // namespace

bool secret_service_answers() {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return false;
  GError* error = nullptr;
  // What the look-up finds doesn't matter, only that it ends without an error. Finding no item is
  // an answer too.
  gchar* found = secret_password_lookup_sync(master_key_schema(), nullptr, &error, "data_dir", "", nullptr);
  if (found) secret_password_free(found);
  if (error) {
    g_error_free(error);
    return false;
  }
  return true;
}

std::shared_ptr<MasterKeyStore> secret_service_store(std::filesystem::path data_dir) {
  return std::make_shared<SecretServiceStore>(std::move(data_dir));
}

}  // namespace vor::platform
