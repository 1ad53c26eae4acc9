// What the program's local sockets share: the address of a socket file and
// the check that the other end runs as this user.
#pragma once

#include <sys/un.h>

#include <filesystem>

#include "base/error.h"

namespace vor::platform {

// Fails when the path does not fit a socket address.
Result<sockaddr_un> socket_address(const std::filesystem::path& path);

// The connected peer runs as this process's user (SO_PEERCRED).
bool peer_is_us(int fd);

}  // namespace vor::platform
