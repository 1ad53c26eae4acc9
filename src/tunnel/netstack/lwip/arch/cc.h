/* lwIP's platform header for Linux (glibc). */
#ifndef VOR_LWIP_ARCH_CC_H
#define VOR_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Does not return: it prints to stderr and aborts, so lwIP cannot run on after a failed check. */
void vor_lwip_assert_failed(const char* message, const char* file, int line);
#ifdef __cplusplus
}
#endif

/* `x` carries its own parentheses, so ("%d", n) becomes printf ("%d", n). */
#define LWIP_PLATFORM_DIAG(x) do { printf x; } while (0)
#define LWIP_PLATFORM_ASSERT(x) vor_lwip_assert_failed((x), __FILE__, __LINE__)

#endif
