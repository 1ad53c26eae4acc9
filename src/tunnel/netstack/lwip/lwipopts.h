/* Options of the tunnel's own lwIP build: one user-space stack per process,
 * driven only by the tunnels' worker threads (no lwIP thread), IPv4 only, with
 * large windows so one connection fills a long, lossy path. */
#ifndef VOR_LWIPOPTS_H
#define VOR_LWIPOPTS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
uint32_t vor_lwip_random32(void);
uint16_t vor_lwip_chksum(const void* data, int length);
void* vor_lwip_malloc(size_t size);
void* vor_lwip_calloc(size_t count, size_t size);
void vor_lwip_free(void* block);
#ifdef __cplusplus
}
#endif

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_STATS 0

#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_IGMP 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_DNS 0
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_SINGLE_NETIF 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_DEFAULT_TTL 64

/* Every pool and the heap come from the C library, through our list of
 * packet-sized blocks: nothing overflows a fixed arena, whatever the
 * traffic. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define mem_clib_malloc vor_lwip_malloc
#define mem_clib_calloc vor_lwip_calloc
#define mem_clib_free vor_lwip_free
#define MEM_ALIGNMENT 8

/* The tunnel's inner MTU is 1380 bytes. */
#define VOR_TUNNEL_MTU 1380
#define TCP_MSS (VOR_TUNNEL_MTU - 40)

/* 256 KiB send and receive buffers, advertised through window scaling. */
#define TCP_WND (256 * 1024)
#define TCP_SND_BUF (256 * 1024)
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 3
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF) / TCP_MSS)
/* Only a threshold for "writable" notices, which we do not use; it must fit
 * lwIP's 16-bit check. */
#define TCP_SNDLOWAT (16 * TCP_MSS)
#define TCP_OVERSIZE TCP_MSS
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define LWIP_TCP_KEEPALIVE 0
#define TCP_LISTEN_BACKLOG 0
/* A finer TCP timer than the default 250 ms: retransmission times and
 * delayed acknowledgements are counted in its ticks, and round trips through
 * the tunnel take a millisecond or two. The worker waits for these ticks only
 * while a connection has something to send, acknowledge or time. */
#define TCP_TMR_INTERVAL 2
/* A retransmission time-out that follows another backs off from no less
 * than this many milliseconds (our lwIP patch): at a few ticks, the give-up
 * after TCP_MAXRTX of them came within seconds of an outage. */
#define TCP_RTO_BACKOFF_FLOOR 200

/* Several tunnels may hand out the same local port towards different
 * gateways; each connection is bound to its tunnel's interface. */
#define SO_REUSE 1

#define LWIP_RAND() vor_lwip_random32()
#define LWIP_HOOK_FILENAME "vor_lwip_hooks.h"
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) vor_lwip_random32()
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) vor_lwip_route_source(src, dest)
#define LWIP_HOOK_TCP_RETRANSMIT(pcb, timeout) vor_lwip_count_retransmission(timeout)

/* Sums eight bytes a step where lwIP's own routine adds two: summing each
 * segment sent took a twentieth of the worker's time on a fast upload. */
#define LWIP_CHKSUM vor_lwip_chksum

#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_ICMP 1
/* Packets reach the stack only out of the tunnel, whose AEAD has already
 * authenticated every byte: checking the inner checksums again would only
 * cost time (the kernel's own tunnels mark such packets checked too). */
#define CHECKSUM_CHECK_IP 0
#define CHECKSUM_CHECK_UDP 0
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_ICMP 0

#endif
