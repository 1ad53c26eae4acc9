// Socket addresses of the operating system, IPv4 or IPv6, and the small
// socket helpers the tunnel shares.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "base/base.h"

namespace vor::tunnel {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  static SocketAddress ipv4(std::uint32_t host_order_address, std::uint16_t port);
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  std::uint16_t port() const;
  // The IPv4 address in host order, when it is one.
  std::optional<std::uint32_t> ipv4_address() const;
  // "127.0.0.1:443" or "[::1]:443".
  std::string to_string() const;
  // Family, address and port (and for IPv6 flow information and scope).
  bool operator==(const SocketAddress& other) const;
  // Family and address only.
  bool same_host(const SocketAddress& other) const;
};

// An owned file descriptor.
using Fd = FileDescriptor;

// The error of the last failed call, as "what: strerror".
Error os_error(std::string_view what);
Result<void> set_non_blocking(int fd);
Result<SocketAddress> local_address(int fd);

}  // namespace vor::tunnel
