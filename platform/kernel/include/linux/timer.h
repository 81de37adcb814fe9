/* Kernel timers in the 2.6.32 shape: a function and its data word.
 * The stand-in fires them when a test advances the tick counter. */
#ifndef _LINUX_TIMER_H
#define _LINUX_TIMER_H

#include <linux/types.h>
#include <linux/list.h>
#include <linux/jiffies.h>

struct timer_list {
	struct list_head entry;		/* next is NULL while not pending */
	unsigned long expires;
	void (*function)(unsigned long);
	unsigned long data;
	unsigned long kshim_order;	/* arming order, breaks expiry ties */
	u32 kshim_magic;		/* set by init_timer */
};

void init_timer(struct timer_list *timer);
void add_timer(struct timer_list *timer);
int mod_timer(struct timer_list *timer, unsigned long expires);
int del_timer(struct timer_list *timer);
int del_timer_sync(struct timer_list *timer);

static inline void setup_timer(struct timer_list *timer,
			       void (*function)(unsigned long), unsigned long data)
{
	init_timer(timer);
	timer->function = function;
	timer->data = data;
}

static inline int timer_pending(const struct timer_list *timer)
{
	return timer->entry.next != NULL;
}

#endif
