/* Shared by the stand-in's own sources. */
#ifndef KSHIM_INTERNAL_H
#define KSHIM_INTERNAL_H

#include <linux/types.h>

/* The C library side (host.c includes no kernel header). */
void *kshim_host_calloc(size_t size);
void *kshim_host_page_alloc(size_t size);
void kshim_host_free(void *p);
void kshim_host_echo(const char *text);

/* A second context in lock-step with the caller's (host.c): run fn there
 * until it ends (0) or waits for the caller (1); resume a waiting one
 * (-1: none); wait there for the caller's context; on it or not. */
int kshim_host_side_run(void (*fn)(void));
int kshim_host_side_resume(void);
void kshim_host_side_wait(void);
int kshim_host_in_side(void);

/* Module reference count of the one module (core.c). */
void kshim_module_reset(void);

/* Resets of each part, called by kshim_reset. */
void kshim_timer_reset(void);
void kshim_sysctl_reset(void);
void kshim_proc_reset(void);
void kshim_chrdev_reset(void);
void kshim_uaccess_reset(void);
void kshim_mem_reset(void);
void kshim_board_reset(void);

/* Allocation with fault injection and leak counting. */
void *kshim_alloc(size_t size);
void kshim_free(const void *p);

/* A call that may sleep: the might-sleep hook, or a bug when interrupts
 * are disabled. */
void kshim_might_sleep(const char *what);

/* Fires the timers due at the current tick; returns how many fired. */
u32 kshim_timers_fire_due(void);
void kshim_jiffies_step(void);

#endif
