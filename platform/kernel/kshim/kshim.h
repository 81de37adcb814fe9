/* Test control of the kernel stand-in: the clock and timers, the printk
 * log, sysctl and proc registries, character devices, user-copy faults,
 * allocations, interrupt state and the board's GPIO and LED lines.
 * Plain C, usable from C and C++ tests; it includes no kernel header. */
#ifndef KSHIM_KSHIM_H
#define KSHIM_KSHIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Everything back to a freshly booted kernel (registries emptied, pending
 * timers forgotten, jiffies at kshim_initial_jiffies()). */
void kshim_reset(void);

/* --- clock and timers -------------------------------------------------- */
/* Start value of the tick counter: 300 s before its 32-bit wrap. */
unsigned long kshim_initial_jiffies(void);
unsigned long kshim_jiffies(void);
void kshim_set_jiffies(unsigned long j);
/* Moves the clock one tick at a time, firing due timers in expiry order
 * (ties in arming order). Returns the number of timers fired. */
uint32_t kshim_advance_ms(uint32_t ms);
/* Fires the timers already due without moving the clock. */
uint32_t kshim_run_timers(void);
uint32_t kshim_timers_pending(void);
uint32_t kshim_timers_fired(void);
/* Total milliseconds slept through msleep, and the number of calls. */
uint32_t kshim_slept_ms(void);
uint32_t kshim_sleep_calls(void);
/* Called at the start of every msleep: other contexts run while a caller
 * sleeps (driver callbacks, sysctl writes...). */
void kshim_set_sleep_hook(void (*hook)(void *arg), void *arg);

/* Called wherever a caller may sleep without asking to: before every user
 * access (a page fault sleeps) and in every allocation that may wait
 * (kmalloc without GFP_ATOMIC, vmalloc). Other contexts run there, as
 * they would while the caller sleeps. Such a call made with interrupts
 * disabled is counted as a bug instead. */
void kshim_set_might_sleep_hook(void (*hook)(void *arg), void *arg);

/* --- printk -------------------------------------------------------------- */
/* Everything printed so far, level prefixes kept ("<6>..."). */
const char *kshim_printk_log(void);
void kshim_printk_clear(void);

/* --- misuse the stand-in detected (double add_timer, unbalanced locks,
 *     BUG_ON/WARN_ON, leaks at unregistration...) -------------------- */
uint32_t kshim_bug_count(void);
const char *kshim_last_bug(void);

/* --- sysctl ------------------------------------------------------------ */
/* Writes text to a registered entry such as "dev/signal-leds/timer" the
 * way a shell redirect does (one write at offset 0). Returns the bytes
 * the handler took, or a negative errno (-ENOENT: no such entry). */
int32_t kshim_sysctl_write(const char *path, const char *text);
/* Reads an entry the way cat does, into out (always terminated). Returns
 * the length read or a negative errno. */
int32_t kshim_sysctl_read(const char *path, char *out, size_t cap);
int kshim_sysctl_exists(const char *path);
/* Tables registered (any number), one being unregistered included. */
uint32_t kshim_sysctl_tables(void);
/* Called right after a table is registered: user space may use its
 * entries at once, before the module's next step. */
void kshim_set_sysctl_register_hook(void (*hook)(void *arg), void *arg);

/* --- the module -------------------------------------------------------- */
/* Unloads the module as rmmod does: -EWOULDBLOCK while it is referenced
 * (an open file holds a reference through its file_operations' owner);
 * otherwise exit_fn runs in a task of its own: 0 when it has ended, 1 when
 * it waits (unregister_sysctl_table waiting for a handler that sleeps) and
 * ends once that handler returns; -EBUSY when already unloading. */
int kshim_delete_module(void (*exit_fn)(void));
/* 0 loaded, 1 unloading (its exit waits), 2 unloaded. */
int kshim_module_state(void);
uint32_t kshim_module_refs(void);

/* --- proc -------------------------------------------------------------- */
/* Paths under the proc root, e.g. "net/vph_wifi0/info". */
int kshim_proc_exists(const char *path);
int32_t kshim_proc_read(const char *path, char *out, size_t cap);
int32_t kshim_proc_write(const char *path, const char *text);

/* --- character devices --------------------------------------------------- */
struct kshim_file;
/* Opens the device added at major:minor; NULL with *err set on failure. */
struct kshim_file *kshim_chrdev_open(uint32_t major, uint32_t minor, int *err);
int32_t kshim_chrdev_ioctl(struct kshim_file *f, uint32_t cmd, uintptr_t arg);
int32_t kshim_chrdev_read(struct kshim_file *f, void *buf, size_t n);
int32_t kshim_chrdev_write(struct kshim_file *f, const void *buf, size_t n);
int kshim_chrdev_release(struct kshim_file *f);
int kshim_chrdev_region_taken(uint32_t major, uint32_t minor);

/* --- user copies ----------------------------------------------------------- */
/* After n more successful user accesses every access fails, until
 * kshim_user_faults_off(). */
void kshim_user_fault_after(uint32_t n);
void kshim_user_faults_off(void);
uint32_t kshim_user_accesses(void);

/* --- memory ------------------------------------------------------------------ */
/* After n more successful allocations (kmalloc, vmalloc, pages) every
 * allocation fails, until kshim_alloc_faults_off(). */
void kshim_alloc_fail_after(uint32_t n);
void kshim_alloc_faults_off(void);
/* Allocations not freed yet (kmalloc, vmalloc, pages). */
int32_t kshim_alloc_outstanding(void);

/* --- random bytes -------------------------------------------------------- */
void kshim_random_seed(uint32_t seed);

/* --- interrupts ------------------------------------------------------------ */
int kshim_irqs_off(void);
uint32_t kshim_irq_saves(void);
/* Called with 1 right after interrupts go off and with 0 right before
 * they come on again (outer changes only, not nested saves). */
void kshim_set_irq_hook(void (*hook)(void *arg, int off), void *arg);

/* --- utsname ------------------------------------------------------------ */
void kshim_set_nodename(const char *name);

/* --- board support ------------------------------------------------------------ */
/* The board board_identify returns: count LEDs in group 0, LED n on line
 * lines[n-1] (negative: no such LED; beyond nlines: none). */
void kshim_board_set_leds(int32_t count, const int32_t *lines, uint32_t nlines);
/* No board record at all, or a record lacking a callback. */
void kshim_board_set_absent(void);
void kshim_board_drop_callbacks(int drop_count, int drop_line);
/* State of an LED line: 1 on, 0 off, -1 never set. */
int kshim_led_state(int32_t line);
uint32_t kshim_led_writes(void);
int kshim_led_last_mode(void);
/* GPIO line: configured direction (-1 never) and value (-1 never set). */
int kshim_gpio_direction(uint32_t line);
int kshim_gpio_value(uint32_t line);

#ifdef __cplusplus
}
#endif

#endif
