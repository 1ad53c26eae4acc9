/*
 * Builds, reads and compares socket addresses held in one sockaddr_storage, whose family field
 * decides through which layout a method views it. Ports and IPv4 addresses lie in network order in
 * the storage and in host order at the interface, so they are converted on the way in and out. The
 * helpers at the end turn failed system calls into errors by way of errno.
 */
#include "tunnel/socket_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vor::tunnel {

SocketAddress SocketAddress::ipv4(std::uint32_t host_order_address, std::uint16_t port) {
  SocketAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(host_order_address);
  a.length = sizeof(sockaddr_in);
  return a;
}

std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  // Any other family reads as port 0, the same as an unset port.
  return 0;
}

std::optional<std::uint32_t> SocketAddress::ipv4_address() const {
  if (family() != AF_INET) return std::nullopt;
  return ntohl(reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr);
}

std::string SocketAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
    std::string out(text);
    out.append(":").append(std::to_string(port()));
    return out;
  }
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
    std::string out = "[";
    out.append(text).append("]:").append(std::to_string(port()));
    return out;
  }
  return "unknown";
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  if (family() != other.family()) return false;
  if (family() == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage);
    // Both sides are in network order, so the raw fields compare without conversion.
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (family() == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage);
    return a->sin6_port == b->sin6_port && a->sin6_flowinfo == b->sin6_flowinfo &&
           a->sin6_scope_id == b->sin6_scope_id && std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
  }
  // Other families never compare equal, so a default-constructed address differs even from itself.
  return false;
}

// Looser than operator== in more than the port: fe80::1 on two interfaces is one host here,
// because the scope is left out.
bool SocketAddress::same_host(const SocketAddress& other) const {
  if (family() != other.family()) return false;
  if (family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&other.storage)->sin_addr.s_addr;
  }
  if (family() == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&other.storage)->sin6_addr, 16) == 0;
  }
  return false;
}

Error os_error(std::string_view what) {
  // Saved first, because building the string below may allocate and change errno.
  int saved = errno;
  return Error(std::string(what), std::strerror(saved));
}

Result<void> set_non_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  // F_SETFL replaces the whole set of status flags, so the present ones are read and kept.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(os_error("making the socket non-blocking"));
  return {};
}

Result<SocketAddress> local_address(int fd) {
  SocketAddress a;
  // getsockname() reads the room available from the length and overwrites it with the address's
  // real size.
  a.length = sizeof a.storage;
  if (getsockname(fd, a.get(), &a.length) < 0) return fail(os_error("reading the socket's address"));
  return a;
}

}  // namespace vor::tunnel
