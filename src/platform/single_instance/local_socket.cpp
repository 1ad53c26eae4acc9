/*
 * Builds the address of a Unix socket file and compares a connected peer's user with our effective
 * one.
 */
#include "platform/single_instance/local_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vor::platform {

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path of exactly the array's size is refused too, which leaves room for the ending zero.
  if (path.native().size() >= sizeof address.sun_path) return fail("socket path too long", path.string());
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

// A failed query counts as a stranger.
bool peer_is_us(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

}  // namespace vor::platform
