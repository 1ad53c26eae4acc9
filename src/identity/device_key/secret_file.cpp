#include "identity/device_key/secret_file.h"

namespace vor::identity {

// Until the data-protection layer is in, refuse rather than keep the key in clear.
Result<void> write_secret_file(const std::filesystem::path&, ByteView) {
  return fail("protected files are not available");
}
Result<SecretBytes> read_secret_file(const std::filesystem::path&) {
  return fail("protected files are not available");
}

}  // namespace vor::identity
