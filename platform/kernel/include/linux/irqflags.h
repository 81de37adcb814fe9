/* Local interrupt control. The stand-in keeps the state as a flag and
 * counts the saves, so tests can check that code ran with interrupts off. */
#ifndef _LINUX_IRQFLAGS_H
#define _LINUX_IRQFLAGS_H

unsigned long kshim_irq_save(void);
void kshim_irq_restore(unsigned long flags);
void kshim_irq_disable(void);
void kshim_irq_enable(void);
int kshim_irqs_disabled(void);

#define local_irq_save(flags)	do { (flags) = kshim_irq_save(); } while (0)
#define local_irq_restore(flags) kshim_irq_restore(flags)
#define local_irq_disable()	kshim_irq_disable()
#define local_irq_enable()	kshim_irq_enable()
#define irqs_disabled()		kshim_irqs_disabled()

#endif
