/*
 * Loads the encrypted local store at start-up and renames a file it can't use, so that a later
 * save has nothing to overwrite. The bytes are read, unprotected with the master key, then parsed.
 * A failure to read ends the load with an error, while content that doesn't open or parse becomes
 * the damage that move_damaged_aside logs once the rename has worked.
 */
#include "core/messenger/store_file.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/base64.h"
#include "base/debug_text.h"
#include "base/file_io.h"
#include "base/log_file.h"
#include "crypto/hash.h"

namespace vor::core {
namespace {

std::string utc_stamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// Renames the file to a dated sibling that does not exist yet.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path) {
  std::string base = path.filename().string() + ".damaged-" + utc_stamp();
  // The first try has no number and later ones run from "-2" to "-99". A name whose check fails is
  // passed over like a taken one, since a POSIX rename would replace a file already there.
  for (int n = 1; n < 100; ++n) {
    auto target = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    std::error_code ec;
    if (std::filesystem::exists(target, ec) || ec) continue;
    std::filesystem::rename(path, target, ec);
    if (ec) return fail("moving " + path.string() + " aside", ec.message());
    return target;
  }
  return fail("moving " + path.string() + " aside", "no free name");
}

}  // namespace

Result<std::filesystem::path> move_damaged_aside(const std::filesystem::path& path, const Error& damage,
                                                 std::string_view next) {
  auto moved = move_aside(path);
  if (!moved) return fail(std::move(moved.error()));
  // The file's values may be secrets or message bodies: none is quoted.
  std::fprintf(stderr, "%s\n",
               escape_log_text(path.string() + " is damaged (" + without_quoted_values(damage.to_string()) +
                               "); moved aside as " + moved->filename().string() + ", " + std::string(next))
                   .c_str());
  return moved;
}

std::string store_file_digest(ByteView content) { return to_hex(crypto::sha256(content)); }

Result<StoreFileContent> load_local_store_file(const std::filesystem::path& path, platform::MasterKeyStore& keys) {
  auto content = read_file(path);
  if (!content) return fail(std::move(content.error()).context("reading " + path.string()));
  if (!*content) return StoreFileContent{};

  std::optional<Error> damage;
  auto plain = platform::unprotect_data(keys, **content);
  if (!plain) {
    // Without the key nothing is known about the bytes, which may be good, so the file stays in
    // place for a later start.
    if (plain.error().code() == platform::kMasterKeyUnavailable)
      return fail(std::move(plain.error()).context("decrypting " + path.string()));
    damage = std::move(plain.error());
  } else {
    auto store = local_store_from_json(as_text(plain->view()));
    // The digest covers the protected bytes as read, not the plain text, because a fold computes
    // it over the same form.
    if (store) return StoreFileContent{std::move(*store), store_file_digest(**content)};
    damage = std::move(store.error());
  }

  auto moved = move_damaged_aside(path, *damage, "starting with an empty store");
  if (!moved) return fail(std::move(moved.error()));
  return StoreFileContent{};
}

}  // namespace vor::core
