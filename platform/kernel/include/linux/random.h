#ifndef _LINUX_RANDOM_H
#define _LINUX_RANDOM_H
#include <linux/types.h>
/* Deterministic in the stand-in: a seeded generator tests can reset. */
void get_random_bytes(void *buf, int nbytes);
u32 random32(void);
#endif
