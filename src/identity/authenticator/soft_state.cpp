/*
 * Loads and saves a state record as JSON held under the platform's data protection. Loading tries
 * to unprotect the content first and treats it as plain JSON only if that fails and the raw bytes
 * look like JSON.
 */
#include "identity/authenticator/soft_state.h"

#include "base/file_io.h"

namespace vor::authenticator {
namespace {

// Decides on the first byte that is not JSON whitespace. Empty or blank input gives false, so the
// caller then reports the decryption error.
bool looks_like_json(ByteView bytes) {
  for (auto b : bytes) {
    if (b == ' ' || b == '\t' || b == '\n' || b == '\r') continue;
    return b == '{' || b == '[';
  }
  return false;
}

}  // namespace

Result<SoftState> load_soft_state(const std::filesystem::path& path, platform::MasterKeyStore& keys) {
  auto content = read_file(path);
  if (!content) return fail(content.error());
  if (!*content) return SoftState{};
  Bytes& bytes = **content;
  auto plain = platform::unprotect_data(keys, bytes);
  if (!plain) {
    if (!looks_like_json(bytes)) return fail(plain.error().context("decrypting " + path.string()));
    auto state = soft_state_from_json(as_text(bytes));
    secure_wipe(bytes);
    if (!state) return fail(state.error().context("reading " + path.string()));
    return state;
  }
  secure_wipe(bytes);
  auto state = soft_state_from_json(as_text(plain->view()));
  if (!state) return fail(state.error().context("reading " + path.string()));
  return state;
}

Result<void> save_soft_state(const std::filesystem::path& path, const SoftState& state, platform::MasterKeyStore& keys) {
  std::string text = soft_state_to_json(state);
  auto blob = platform::protect_data(keys, as_bytes(text));
  // Comes before the check so that the clear JSON is wiped on the failure path too.
  secure_wipe(text);
  if (!blob) return fail(blob.error().context("protecting " + path.string()));
  return write_file(path, *blob, FileAccess::Private);
}

}  // namespace vor::authenticator
