// The WireGuard protocol for one peer: handshake, transport, cookies, key
// slots and timers (peer.h), with its constants (constants.h).
#pragma once

#include "tunnel/wireguard/constants.h"
#include "tunnel/wireguard/cookie.h"
#include "tunnel/wireguard/noise.h"
#include "tunnel/wireguard/peer.h"
#include "tunnel/wireguard/replay.h"
