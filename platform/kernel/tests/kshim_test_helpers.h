/*
 * Lets a test program drive kernel-style timers, sysctl tables, proc entries, a character device
 * and allocators through plain C types, with no kernel header needed. Setup and register calls
 * come first, and their teardown or unregister partners undo them. The extern variables are the
 * storage behind the sysctl entries, so a test can compare them directly with what the entries
 * read or write.
 */
#ifndef KSHIM_TEST_HELPERS_H
#define KSHIM_TEST_HELPERS_H
#ifdef __cplusplus
extern "C" {
#endif
int kt_time_after(unsigned long a, unsigned long b);
int kt_time_after_eq(unsigned long a, unsigned long b);
unsigned long kt_jiffies(void);
void kt_timers_init(void);
void kt_timer_arm(int idx, unsigned long delta);
int kt_timer_mod(int idx, unsigned long delta);
int kt_timer_del(int idx);
int kt_timer_pending(int idx);
void kt_set_rearm(int n);
void kt_sleep(unsigned int ms);
int kt_fired(int *out, int cap);
extern int kt_vec[16];
extern char kt_str[8];
extern int kt_ro;
extern int kt_mm;
int kt_sysctl_register(void);
int kt_sysctl_register_duplicate(void);
void kt_sysctl_unregister(void);
/* n tables "kt_many/e<i>" (n at most 300); registered count. */
int kt_sysctl_register_many(int n);
void kt_sysctl_unregister_many(void);
/* Returns 1 on success and 0 on failure, unlike kt_chrdev_setup, where 0 is success. */
int kt_proc_setup(void);
void kt_proc_teardown(void);
int kt_chrdev_setup(unsigned major);
void kt_chrdev_teardown(unsigned major);
int kt_irq_nested(void);
int kt_get_user_char(const char *p, int *out);
/* get_user with interrupts disabled around it */
int kt_get_user_char_irqs_off(const char *p, int *out);
unsigned long kt_page(void);
void kt_free_page(unsigned long p);
void* kt_kmalloc(unsigned long n);
void* kt_kzalloc(unsigned long n);
void* kt_kmalloc_atomic(unsigned long n);
void* kt_vmalloc(unsigned long n);
void kt_vfree(void* p);
void kt_kfree(void* p);
void kt_random(void* buf, int n);
int kt_board_led_line(int led);
int kt_board_led_count(void);
void kt_gpio(unsigned line, int value);
#ifdef __cplusplus
}
#endif
#endif
