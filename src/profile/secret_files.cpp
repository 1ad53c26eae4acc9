/*
 * Encrypts and decrypts whole files for the profile, adding to each error which file was concerned
 * and at what stage it failed. Both readers share one path, read_secret_file_if_present, and
 * differ only in how they treat a missing file. Both writers likewise end in the overload that
 * takes a buffer.
 */
#include "profile/profile.h"

#include <cerrno>
#include <cstring>

#include "base/file_io.h"

namespace vor::profile {
namespace {

// base's read errors carry the path in their code; the contexts here name it
// already, so only the system's reason is kept.
Error io_reason(const Error& error) { return Error(error.detail().value_or(error.code())); }

}  // namespace

Result<std::optional<SecretBytes>> read_secret_file_if_present(const std::filesystem::path& path,
                                                               platform::MasterKeyStore& keys) {
  auto content = read_file(path);
  if (!content) return fail(io_reason(content.error()).context("reading " + path.string()));
  // Only a missing file gives none. An empty one goes on to decryption like any other content.
  if (!*content) return std::optional<SecretBytes>();
  SecretBytes blob(std::move(**content));
  auto plain = platform::unprotect_data(keys, blob.view());
  if (!plain) return fail(std::move(plain.error()).context("decrypting " + path.string()));
  return std::optional<SecretBytes>(std::move(*plain));
}

Result<SecretBytes> read_secret_file(const std::filesystem::path& path, platform::MasterKeyStore& keys) {
  auto present = read_secret_file_if_present(path, keys);
  if (!present) return fail(std::move(present.error()));
  if (!*present) {
    // Rebuilds the system's wording, "No such file or directory (os error 2)", because the shared
    // reader has already turned that error into an empty value.
    return fail(Error(std::string(std::strerror(ENOENT)) + " (os error " + std::to_string(ENOENT) + ")")
                    .context("reading " + path.string()));
  }
  return std::move(**present);
}

Result<void> write_secret_file(const std::filesystem::path& path, ByteView plaintext, platform::MasterKeyStore& keys,
                               Bytes& sealed) {
  // Encryption finishes before the file is touched, so a key failure leaves the old file alone and
  // carries no "writing" context.
  if (auto done = platform::protect_data_into(keys, plaintext, sealed); !done) return fail(std::move(done.error()));
  auto written = write_file(path, sealed, FileAccess::Private);
  if (!written) return fail(std::move(written.error()).context("writing " + path.string()));
  return {};
}

Result<void> write_secret_file(const std::filesystem::path& path, ByteView plaintext, platform::MasterKeyStore& keys) {
  Bytes sealed;
  return write_secret_file(path, plaintext, keys, sealed);
}

}  // namespace vor::profile
