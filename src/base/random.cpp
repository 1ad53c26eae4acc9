/*
 * Fills a buffer from getrandom, moving on by what each call delivered until it is full;
 * random_bytes allocates such a buffer and passes a failure on.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace vor {

Result<void> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  // An empty buffer succeeds without a call to the kernel.
  while (done < out.size()) {
    // Blocks only until the kernel's pool is first seeded.
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error("random source failed", std::strerror(errno)));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

Result<Bytes> random_bytes(std::size_t count) {
  Bytes bytes(count);
  if (auto ok = fill_random(bytes); !ok) return std::unexpected(std::move(ok.error()));
  return bytes;
}

}  // namespace vor
