/* Hooks that lwIP calls into the tunnel's netstack. */
#ifndef VOR_LWIP_HOOKS_H
#define VOR_LWIP_HOOKS_H

#include "lwip/ip4_addr.h"
#include "lwip/netif.h"

#ifdef __cplusplus
extern "C" {
#endif
/* Picks the interface that owns the source address, so replies the stack makes
 * on its own (resets, ICMP) leave through the tunnel the packet came from. */
struct netif* vor_lwip_route_source(const ip4_addr_t* src, const ip4_addr_t* dest);
/* Counts a retransmission: after a time-out, or a fast or partial-ACK one. */
void vor_lwip_count_retransmission(int timeout);
#ifdef __cplusplus
}
#endif

#endif
