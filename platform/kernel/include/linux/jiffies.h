/* The tick counter at HZ 1000. */
#ifndef _LINUX_JIFFIES_H
#define _LINUX_JIFFIES_H

#include <linux/types.h>
#include <linux/kernel.h>

#define HZ 1000

extern volatile unsigned long jiffies;

/* Comparisons that survive the counter wrapping. */
#define time_after(a, b)	((long)((b) - (a)) < 0)
#define time_before(a, b)	time_after(b, a)
#define time_after_eq(a, b)	((long)((a) - (b)) >= 0)
#define time_before_eq(a, b)	time_after_eq(b, a)

#define MAX_JIFFY_OFFSET	((LONG_MAX >> 1) - 1)

static inline unsigned int jiffies_to_msecs(const unsigned long j)
{
	return (unsigned int)j;		/* HZ 1000: one tick is one millisecond */
}

static inline unsigned long msecs_to_jiffies(const unsigned int m)
{
	unsigned long j = m;
	/* only a 32-bit long can hold a value this far out */
	if (j > (unsigned long)MAX_JIFFY_OFFSET)
		j = MAX_JIFFY_OFFSET;
	return j;
}

#endif
