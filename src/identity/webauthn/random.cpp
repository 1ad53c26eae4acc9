/*
 * Fills a buffer from the kernel's getrandom, which may deliver fewer bytes than asked, hence the
 * loop.
 */
#include "identity/webauthn/random.h"

#include <sys/random.h>

#include <cerrno>

namespace vor::webauthn {

Result<Bytes> random_bytes(std::size_t count) {
  Bytes out(count);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = getrandom(out.data() + done, count - done, 0);
    if (n < 0) {
      // A signal came before any byte was delivered; `done` still holds.
      if (errno == EINTR) continue;
      return fail("random");
    }
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace vor::webauthn
