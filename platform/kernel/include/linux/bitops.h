/* Bit operations on arrays of unsigned long (atomic on a uniprocessor). */
#ifndef _LINUX_BITOPS_H
#define _LINUX_BITOPS_H

#include <linux/types.h>

#define BITS_PER_LONG	((int)(sizeof(unsigned long) * 8))
/* With 64-bit longs, bit 70 lies in word 1 under the mask 1UL << 6. */
#define BIT_WORD(nr)	((nr) / BITS_PER_LONG)
#define BIT_MASK(nr)	(1UL << ((nr) % BITS_PER_LONG))

static inline void set_bit(int nr, volatile unsigned long *addr)
{
	addr[BIT_WORD(nr)] |= BIT_MASK(nr);
}
static inline void clear_bit(int nr, volatile unsigned long *addr)
{
	addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
}
static inline int test_bit(int nr, const volatile unsigned long *addr)
{
	/* Compared with 0 because the int result would cut off a high bit: the mask of bit 40 would
	   become 0. */
	return (addr[BIT_WORD(nr)] & BIT_MASK(nr)) != 0;
}
static inline int test_and_set_bit(int nr, volatile unsigned long *addr)
{
	/* Read before the change, since set_bit overwrites the word. */
	int old = test_bit(nr, addr);
	set_bit(nr, addr);
	return old;
}
static inline int test_and_clear_bit(int nr, volatile unsigned long *addr)
{
	int old = test_bit(nr, addr);
	clear_bit(nr, addr);
	return old;
}

#endif
