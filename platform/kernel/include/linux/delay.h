#ifndef _LINUX_DELAY_H
#define _LINUX_DELAY_H
/* Sleeping lets the test clock run: due timers fire meanwhile. */
void msleep(unsigned int msecs);
/* Busy waits; the tick counter does not move. */
void udelay(unsigned long usecs);
void mdelay(unsigned long msecs);
#endif
