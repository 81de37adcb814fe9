/* Byte order of the target's messages inside the driver stand-in. */
#ifndef CRV_WORDS_H
#define CRV_WORDS_H

#include <linux/types.h>

/* Reverses the bytes of each whole 32-bit word of p[0..len). */
void fakecrv_swap(u8 *p, u32 len);

/* A 16-bit field of a message (word-swapped back to host order), high
 * byte first. */
static inline u32 fakecrv_get16(const u8 *p)
{
	return ((u32)p[0] << 8) | p[1];
}

static inline void fakecrv_put16(u8 *p, u32 v)
{
	p[0] = (u8)(v >> 8);
	p[1] = (u8)v;
}

#endif
