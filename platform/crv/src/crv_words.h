/* Byte order of the target's messages inside the driver stand-in. */
#ifndef CRV_WORDS_H
#define CRV_WORDS_H

#include <linux/types.h>

/* Reverses the bytes of each whole 32-bit word of p[0..len). */
void fakecrv_swap(u8 *p, u32 len);

#endif
