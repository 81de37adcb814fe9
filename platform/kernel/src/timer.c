/* The tick counter, kernel timers fired by the test clock, and sleeps. */
#include <linux/kernel.h>
#include <linux/jiffies.h>
#include <linux/timer.h>
#include <linux/delay.h>
#include <linux/list.h>
#include "kshim_internal.h"
#include "../kshim/kshim.h"

/* Simulates the kernel's clock: time stands still until a test advances it or code under test
   sleeps, and due timers fire from within those calls. Armed timers wait unsorted on
   kshim_pending, each with a sequence number from kshim_arm_seq, and kshim_timers_fire_due picks
   the next one by expiry and then by that number. A timer must pass init_timer before add_timer or
   mod_timer accepts it. */
#define KSHIM_TIMER_MAGIC 0x54494d52u

/* 300 s before the 32-bit counter wraps, as a freshly booted kernel. */
#define KSHIM_INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

/* The cast through unsigned int keeps the start value within 32 bits even where unsigned long is
   wider; with HZ at 1000 it is 4294667296. */
volatile unsigned long jiffies = KSHIM_INITIAL_JIFFIES;

static LIST_HEAD(kshim_pending);
static unsigned long kshim_arm_seq;
static u32 kshim_fired;
static u32 kshim_slept;
static u32 kshim_sleeps;
static struct timer_list *kshim_running;
static void (*kshim_sleep_hook)(void *);
static void *kshim_sleep_hook_arg;
static int kshim_in_sleep_hook;

void kshim_timer_reset(void)
{
	struct list_head *pos, *n;
	/* The safe form keeps the next node aside, since list_del changes the one being visited. */
	list_for_each_safe(pos, n, &kshim_pending)
		list_del(pos);
	INIT_LIST_HEAD(&kshim_pending);
	jiffies = KSHIM_INITIAL_JIFFIES;
	kshim_arm_seq = 0;
	kshim_fired = 0;
	kshim_slept = 0;
	kshim_sleeps = 0;
	kshim_running = NULL;
	kshim_sleep_hook = NULL;
	kshim_sleep_hook_arg = NULL;
	kshim_in_sleep_hook = 0;
}

unsigned long kshim_initial_jiffies(void) { return KSHIM_INITIAL_JIFFIES; }
unsigned long kshim_jiffies(void) { return jiffies; }
/* Moves the clock without firing anything; timers that became due wait for the next pass. */
void kshim_set_jiffies(unsigned long j) { jiffies = j; }
uint32_t kshim_timers_fired(void) { return kshim_fired; }
uint32_t kshim_slept_ms(void) { return kshim_slept; }
uint32_t kshim_sleep_calls(void) { return kshim_sleeps; }

uint32_t kshim_timers_pending(void)
{
	struct list_head *pos;
	u32 n = 0;
	list_for_each(pos, &kshim_pending)
		n++;
	return n;
}

void kshim_set_sleep_hook(void (*hook)(void *arg), void *arg)
{
	kshim_sleep_hook = hook;
	kshim_sleep_hook_arg = arg;
}

void init_timer(struct timer_list *timer)
{
	timer->entry.next = NULL;
	timer->entry.prev = NULL;
	timer->kshim_magic = KSHIM_TIMER_MAGIC;
	timer->kshim_order = 0;
}

static int kshim_timer_ok(struct timer_list *timer, const char *op)
{
	if (timer->kshim_magic != KSHIM_TIMER_MAGIC) {
		kshim_bug(__FILE__, __LINE__, op);
		return 0;
	}
	return 1;
}

static void kshim_timer_arm(struct timer_list *timer, unsigned long expires)
{
	timer->expires = expires;
	/* A new number on each arming puts a re-armed timer behind others with the same expiry. */
	timer->kshim_order = ++kshim_arm_seq;
	list_add_tail(&timer->entry, &kshim_pending);
}

void add_timer(struct timer_list *timer)
{
	if (!kshim_timer_ok(timer, "add_timer on a timer never initialised"))
		return;
	if (timer_pending(timer)) {
		kshim_bug(__FILE__, __LINE__, "add_timer on a pending timer");
		return;
	}
	if (!timer->function)
		kshim_bug(__FILE__, __LINE__, "add_timer without a function");
	kshim_timer_arm(timer, timer->expires);
}

/* Works on idle and pending timers alike, and returns 1 when the timer was pending and has been
   moved, otherwise 0. */
int mod_timer(struct timer_list *timer, unsigned long expires)
{
	int was = 0;
	if (!kshim_timer_ok(timer, "mod_timer on a timer never initialised"))
		return 0;
	if (timer_pending(timer)) {
		list_del(&timer->entry);
		was = 1;
	}
	kshim_timer_arm(timer, expires);
	return was;
}

/* A timer whose function is running has already been unlinked, so this returns 0 for it unless it
   was armed again. */
int del_timer(struct timer_list *timer)
{
	if (!timer_pending(timer))
		return 0;
	list_del(&timer->entry);
	return 1;
}

int del_timer_sync(struct timer_list *timer)
{
	if (kshim_running == timer)
		kshim_bug(__FILE__, __LINE__, "del_timer_sync from the timer's own function");
	return del_timer(timer);
}

/* Fires, in expiry order, the timers that were armed before this pass and
 * are due; a timer re-armed for now by its function waits for the next tick. */
u32 kshim_timers_fire_due(void)
{
	/* Timers armed during this pass get higher numbers and are passed over, so a function that
	   re-arms itself for now cannot keep the loop going. */
	unsigned long limit = kshim_arm_seq;
	u32 n = 0;
	for (;;) {
		struct timer_list *t, *best = NULL;
		/* The search starts afresh for each timer, because the function just called may have added
		   or deleted others. */
		list_for_each_entry(t, &kshim_pending, entry) {
			if (t->kshim_order > limit || !time_after_eq(jiffies, t->expires))
				continue;
			if (!best || time_before(t->expires, best->expires) ||
			    (t->expires == best->expires && t->kshim_order < best->kshim_order))
				best = t;
		}
		if (!best)
			return n;
		/* Unlinked before the call, so the function sees its timer as not pending and may arm it
		   again. */
		list_del(&best->entry);
		kshim_running = best;
		kshim_fired++;
		n++;
		if (best->function)
			best->function(best->data);
		kshim_running = NULL;
	}
}

uint32_t kshim_run_timers(void)
{
	return kshim_timers_fire_due();
}

uint32_t kshim_advance_ms(uint32_t ms)
{
	u32 n = 0, i;
	for (i = 0; i < ms; i++) {
		/* One tick is one millisecond, and the due timers run at each tick, so each function sees
		   the jiffies value it was due at. */
		jiffies++;
		n += kshim_timers_fire_due();
	}
	return n;
}

void msleep(unsigned int msecs)
{
	kshim_sleeps++;
	kshim_slept += msecs;
	/* The hook runs before time moves on, standing in for other contexts. A sleep inside the hook
	   still advances time but does not call it again. */
	if (kshim_sleep_hook && !kshim_in_sleep_hook) {
		kshim_in_sleep_hook = 1;
		kshim_sleep_hook(kshim_sleep_hook_arg);
		kshim_in_sleep_hook = 0;
	}
	/* at least msecs: the partial tick at the start counts as one more */
	kshim_advance_ms((u32)msecs_to_jiffies(msecs) + 1);
}

/* Leaves jiffies alone, so no timer fires during a busy wait; mdelay does the same. */
void udelay(unsigned long usecs)
{
	(void)usecs;
}

void mdelay(unsigned long msecs)
{
	(void)msecs;
}
