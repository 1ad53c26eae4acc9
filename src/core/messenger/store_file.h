// Reading messages.secret at start-up, and moving damaged files aside.
// Internal to the messenger.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "platform/data_protection/data_protection.h"
#include "records/records.h"

namespace vor::core {

// The stored store; an empty one when the file is missing. A file that exists
// but whose protection can't be removed with the master key we have, or whose
// content is not a store, is renamed to "messages.secret.damaged-{UTC time}"
// (kept for whoever can recover it) and an empty store is given, so the next
// save can't destroy it. Failures to read the file at all, or to reach the
// master key, are errors: nothing is moved and nothing will be overwritten.
// Renames a damaged file to "{name}.damaged-{UTC time}" and logs why, without
// any value the file held, and what happens `next`.
Result<std::filesystem::path> move_damaged_aside(const std::filesystem::path& path, const Error& damage,
                                                 std::string_view next);

struct StoreFileContent {
  LocalStore store;
  // The SHA-256 of the file's bytes (hex); empty when it was missing or moved aside.
  std::string digest;
};
Result<StoreFileContent> load_local_store_file(const std::filesystem::path& path, platform::MasterKeyStore& keys);

// The SHA-256 (hex) by which a journal names the messages.secret it extends.
std::string store_file_digest(ByteView content);

}  // namespace vor::core
