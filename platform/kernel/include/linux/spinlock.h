/* Uniprocessor spin locks: taking one only disables what its variant
 * names; the stand-in checks that locks are balanced. */
#ifndef _LINUX_SPINLOCK_H
#define _LINUX_SPINLOCK_H

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/irqflags.h>

typedef struct {
	int locked;
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED(name) { 0 }
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)

static inline void spin_lock_init(spinlock_t *l) { l->locked = 0; }
/* With one processor nobody else could release a held lock, so a second take is reported through
   BUG_ON instead of spinning. */
static inline void spin_lock(spinlock_t *l)
{
	BUG_ON(l->locked);
	l->locked = 1;
}
static inline void spin_unlock(spinlock_t *l)
{
	BUG_ON(!l->locked);
	l->locked = 0;
}
#define spin_lock_bh(l)		spin_lock(l)
#define spin_unlock_bh(l)	spin_unlock(l)
/* Interrupts go off before the lock is taken and come back only after it is released, so no
   interrupt handler can run into a held lock. The macro assigns flags, so pass a variable. */
#define spin_lock_irqsave(l, flags) \
	do { local_irq_save(flags); spin_lock(l); } while (0)
#define spin_unlock_irqrestore(l, flags) \
	do { spin_unlock(l); local_irq_restore(flags); } while (0)
#define spin_lock_irq(l)	do { local_irq_disable(); spin_lock(l); } while (0)
/* Turns interrupts on whatever their state was before; where they may already be off, use the
   irqsave pair. */
#define spin_unlock_irq(l)	do { spin_unlock(l); local_irq_enable(); } while (0)

#endif
