// The history key, its file, the backup blob and the key wraps.
#include <algorithm>

#include "base/base64.h"
#include "base/random.h"
#include "profile/profile.h"
#include "core/history/history.h"
#include "crypto/crypto.h"
#include "records/records.h"

namespace vor::core {
namespace {

// open_history_blob cuts the blob at literal offsets that assume this size and the 4-byte magic;
// they have to change together.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Half of the SHA-256 digest, which gives the 32 hex digits of a key id.
constexpr std::size_t kKeyIdBytes = 16;

std::filesystem::path key_file(const std::filesystem::path& profile_dir) { return profile_dir / profile::kHistoryKeyFile; }

// "{label}|{user}|{last}"
std::string associated_data(std::string_view label, std::string_view user_id, std::string_view last) {
  // This text is authenticated but not stored, so opening must rebuild it byte for byte. The last
  // part is the key id for a blob and the credential id for a wrap.
  std::string aad(label);
  aad += '|';
  aad += user_id;
  aad += '|';
  aad += last;
  return aad;
}

// A fresh nonce followed by the ciphertext and tag.
Result<Bytes> history_encrypt(ByteView key, std::string_view aad, ByteView plaintext) {
  // AES-GCM must not see the same nonce twice under one key, and one history key seals many
  // backups, so each call draws a new one.
  auto nonce = random_bytes(kNonceSize);
  if (!nonce) return fail("random");
  auto sealed = crypto::aes_gcm_seal(key, *nonce, as_bytes(aad), plaintext);
  if (!sealed) return fail("encryption");
  // The output takes over the nonce's buffer, which puts the nonce in front, where the openers
  // look for it.
  Bytes out = std::move(*nonce);
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<SecretBytes> history_decrypt(ByteView key, std::string_view aad, ByteView nonce, ByteView sealed) {
  if (nonce.size() != kNonceSize) return fail("nonce");
  // Anything shorter than a tag can't be genuine and gets the same text as a failed decryption.
  if (sealed.size() < kTagSize) return fail("the history could not be decrypted");
  auto plain = crypto::aes_gcm_open(key, nonce, as_bytes(aad), sealed);
  // A wrong key, other associated data and damaged bytes all end here: the tag check can't tell
  // them apart.
  if (!plain) return fail("the history could not be decrypted");
  return SecretBytes(std::move(*plain));
}

// The user id is the salt, so the same PRF output gives different wrap keys for different users.
// The credential id is not part of the derivation; the wrap's associated data binds it.
Result<SecretBytes> derive_history_wrap_key(ByteView prf_output, std::string_view user_id) {
  if (prf_output.size() != session::kPrfOutputSize)
    return fail("hmac-secret of " + std::to_string(prf_output.size()) + " bytes");
  auto key = crypto::hkdf_sha256(as_bytes(user_id), prf_output, as_bytes(kHistoryWrapKeyLabel), kHistoryKeySize);
  if (!key) return fail("hkdf");
  return SecretBytes(std::move(*key));
}

}  // namespace

// Accepts a key of any length and copies it into the result, so callers check the length
// themselves. The label in front keeps this digest apart from a plain SHA-256 of the key.
HistoryKey history_key_id(ByteView key) {
  Bytes input(kHistoryKeyIdLabel.begin(), kHistoryKeyIdLabel.end());
  input.insert(input.end(), key.begin(), key.end());
  Bytes digest = crypto::sha256(input);
  // The hash input ends with a copy of the key, so it is wiped as soon as the digest is made.
  secure_wipe(input);
  return HistoryKey{to_hex(ByteView(digest).first(kKeyIdBytes)), SecretBytes(Bytes(key.begin(), key.end()))};
}

Result<HistoryKey> new_history_key() {
  auto bytes = random_bytes(kHistoryKeySize);
  if (!bytes) return fail("random");
  // Moved into SecretBytes before use, so the random bytes are wiped on release.
  SecretBytes key(std::move(*bytes));
  return history_key_id(key.view());
}

std::optional<HistoryKey> load_history_key(const std::filesystem::path& profile_dir, platform::MasterKeyStore& keys) {
  auto plain = profile::read_secret_file(key_file(profile_dir), keys);
  if (!plain) return std::nullopt;
  // Read in place: the file's text is key material and gets no copy.
  auto stored = stored_key_from_json(as_text(plain->view()));
  if (!stored) return std::nullopt;
  auto bytes = decode_base64url(stored->key);
  if (!bytes) return std::nullopt;
  SecretBytes key(std::move(*bytes));
  // Checked here because history_key_id would give a key of the wrong length a valid id.
  if (key.size() != kHistoryKeySize) return std::nullopt;
  HistoryKey loaded = history_key_id(key.view());
  // The id is computed from the key, not taken from the file; a file whose two fields don't belong
  // together reads as no key.
  if (loaded.id != stored->id) return std::nullopt;
  return loaded;
}

Result<void> save_history_key(const HistoryKey& key, const std::filesystem::path& profile_dir,
                              platform::MasterKeyStore& keys) {
  Stored stored{key.id, encode_base64url(key.key.view())};
  std::string text = stored_key_to_json(stored);
  // The result is kept until the text has been wiped, so the wipe also happens when the write
  // fails.
  auto written = profile::write_secret_file(key_file(profile_dir), as_bytes(text), keys);
  secure_wipe(text);
  return written;
}

void delete_history_key(const std::filesystem::path& profile_dir) {
  // With an error code the removal doesn't throw. A file that is already gone is no error, and a
  // failed removal is not reported to the caller.
  std::error_code ignored;
  std::filesystem::remove(key_file(profile_dir), ignored);
}

Result<Bytes> seal_history_blob(const HistoryKey& key, std::string_view user_id, ByteView plaintext) {
  // The key id in the associated data ties the blob to this key as well as to the user.
  auto sealed = history_encrypt(key.key.view(), associated_data(kHistoryBlobLabel, user_id, key.id), plaintext);
  if (!sealed) return fail(std::move(sealed.error()));
  Bytes blob(kHistoryBlobMagic.begin(), kHistoryBlobMagic.end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

Result<SecretBytes> open_history_blob(const HistoryKey& key, std::string_view user_id, ByteView blob) {
  // At least 16 bytes are needed for the two cuts below to stay in range; a missing tag is left to
  // history_decrypt.
  if (blob.size() < kHistoryBlobMagic.size() + kNonceSize ||
      !std::equal(kHistoryBlobMagic.begin(), kHistoryBlobMagic.end(), blob.begin()))
    return fail("unknown history backup");
  return history_decrypt(key.key.view(), associated_data(kHistoryBlobLabel, user_id, key.id), blob.subspan(4, 12),
                         blob.subspan(16));
}

// Each security key gets its own wrap of the same history key. A 32-byte key gives 1 + 12 + 32 +
// 16 = 61 bytes.
Result<Bytes> wrap_history_key(const HistoryKey& key, ByteView prf_output, std::string_view user_id,
                               std::string_view credential_id) {
  auto wrap_key = derive_history_wrap_key(prf_output, user_id);
  if (!wrap_key) return fail(std::move(wrap_key.error()));
  auto sealed = history_encrypt(wrap_key->view(), associated_data(kHistoryWrapLabel, user_id, credential_id),
                                key.key.view());
  if (!sealed) return fail(std::move(sealed.error()));
  Bytes wrap{kHistoryWrapVersion};
  wrap.insert(wrap.end(), sealed->begin(), sealed->end());
  return wrap;
}

Result<HistoryKey> unwrap_history_key(ByteView wrap, ByteView prf_output, std::string_view user_id,
                                      std::string_view credential_id) {
  // At least one byte must follow the version and nonce. Wraps of 14 to 28 bytes pass here but are
  // too short for a tag, so history_decrypt refuses them.
  if (wrap.size() <= 1 + kNonceSize || wrap[0] != kHistoryWrapVersion) return fail("unknown wrapped history key");
  auto wrap_key = derive_history_wrap_key(prf_output, user_id);
  if (!wrap_key) return fail(std::move(wrap_key.error()));
  auto plain = history_decrypt(wrap_key->view(), associated_data(kHistoryWrapLabel, user_id, credential_id),
                               wrap.subspan(1, kNonceSize), wrap.subspan(1 + kNonceSize));
  if (!plain) return fail(std::move(plain.error()).context("this security key does not open the history key"));
  // Decryption proves that the wrap is genuine, not that its content has the length of a key.
  if (plain->size() != kHistoryKeySize) return fail("history key of " + std::to_string(plain->size()) + " bytes");
  return history_key_id(plain->view());
}

}  // namespace vor::core
