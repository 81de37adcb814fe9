/* Kernel-side code for the stand-in's own tests: built against the
 * kernel-style headers exactly as a module is. */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/string.h>
#include <linux/jiffies.h>
#include <linux/timer.h>
#include <linux/delay.h>
#include <linux/sysctl.h>
#include <linux/proc_fs.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/uaccess.h>
#include <linux/irqflags.h>
#include <linux/spinlock.h>
#include <net/net_namespace.h>
#include "kshim_test_helpers.h"

/* The macros compare by signed difference, so wraparound is harmless: with a = 2 and b =
   ULONG_MAX, b - a is -3 as a long and a counts as later. Equal values give 0 here and 1 in
   kt_time_after_eq. */
int kt_time_after(unsigned long a, unsigned long b) { return time_after(a, b); }
int kt_time_after_eq(unsigned long a, unsigned long b) { return time_after_eq(a, b); }
unsigned long kt_jiffies(void) { return jiffies; }

/* ---- timers ---- */
#define KT_TIMERS 8
static struct timer_list kt_timers[KT_TIMERS];
/* Indices of fired timers in firing order. Recording stops at 64 entries, but later firings still
   reach the re-arm step in kt_timer_fn. */
static int kt_order[64];
static int kt_norder;
static int kt_rearm_left;

static void kt_timer_fn(unsigned long data)
{
	int idx = (int)data;
	if (kt_norder < 64)
		kt_order[kt_norder++] = idx;
	/* Timer 7 can re-arm itself: after kt_set_rearm(2) and a single arming it fires three times. */
	if (idx == 7 && kt_rearm_left > 0) {
		kt_rearm_left--;
		mod_timer(&kt_timers[7], jiffies);	/* due at once: next tick */
	}
}

/* Run this before the other timer calls, and again only when no timer is pending, because
   setup_timer reinitialises the structures. */
void kt_timers_init(void)
{
	int i;
	for (i = 0; i < KT_TIMERS; i++)
		setup_timer(&kt_timers[i], kt_timer_fn, (unsigned long)i);
	kt_norder = 0;
	kt_rearm_left = 0;
}

/* idx must be 0 to 7 and the timer not pending, as add_timer requires; kt_timer_mod also moves a
   pending one. */
void kt_timer_arm(int idx, unsigned long delta)
{
	kt_timers[idx].expires = jiffies + delta;
	add_timer(&kt_timers[idx]);
}

int kt_timer_mod(int idx, unsigned long delta) { return mod_timer(&kt_timers[idx], jiffies + delta); }
int kt_timer_del(int idx) { return del_timer(&kt_timers[idx]); }
int kt_timer_pending(int idx) { return timer_pending(&kt_timers[idx]); }
void kt_set_rearm(int n) { kt_rearm_left = n; }
void kt_sleep(unsigned int ms) { msleep(ms); }

/* Copies at most cap indices but returns the full recorded count, so a result above cap means the
   list was cut short. */
int kt_fired(int *out, int cap)
{
	int i;
	for (i = 0; i < kt_norder && i < cap; i++)
		out[i] = kt_order[i];
	return kt_norder;
}

/* ---- sysctl ---- */
int kt_vec[16];
char kt_str[8];
int kt_ro;
static int kt_min = -5, kt_max = 5;
int kt_mm;
static struct ctl_table_header *kt_header;

/* maxlen covers 3 of the 16 ints in kt_vec, so a write through "vec" must leave kt_vec[3] onward
   unchanged. "mm" takes its bounds, -5 and 5, from extra1 and extra2. The empty element ends the
   table. */
static struct ctl_table kt_entries[] = {
	{ .ctl_name = CTL_UNNUMBERED, .procname = "vec", .data = kt_vec,
	  .maxlen = 3 * sizeof(int), .mode = 0644, .proc_handler = &proc_dointvec },
	{ .ctl_name = CTL_UNNUMBERED, .procname = "str", .data = kt_str,
	  .maxlen = sizeof(kt_str), .mode = 0644, .proc_handler = &proc_dostring },
	{ .ctl_name = CTL_UNNUMBERED, .procname = "ro", .data = &kt_ro,
	  .maxlen = sizeof(int), .mode = 0444, .proc_handler = &proc_dointvec },
	{ .ctl_name = CTL_UNNUMBERED, .procname = "mm", .data = &kt_mm,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = &proc_dointvec_minmax,
	  .extra1 = &kt_min, .extra2 = &kt_max },
	{ }
};
static struct ctl_table kt_dir[] = {
	{ .ctl_name = CTL_UNNUMBERED, .procname = "kt", .mode = 0555, .child = kt_entries },
	{ }
};
static struct ctl_table kt_root[] = {
	{ .ctl_name = CTL_DEV, .procname = "dev", .mode = 0555, .child = kt_dir },
	{ }
};
/* Another table under dev with an entry of the same path. */
static struct ctl_table kt_dup_entries[] = {
	{ .ctl_name = CTL_UNNUMBERED, .procname = "ro", .data = &kt_ro,
	  .maxlen = sizeof(int), .mode = 0444, .proc_handler = &proc_dointvec },
	{ }
};
static struct ctl_table kt_dup_dir[] = {
	{ .ctl_name = CTL_UNNUMBERED, .procname = "kt", .mode = 0555, .child = kt_dup_entries },
	{ }
};
static struct ctl_table kt_dup_root[] = {
	{ .ctl_name = CTL_DEV, .procname = "dev", .mode = 0555, .child = kt_dup_dir },
	{ }
};

int kt_sysctl_register(void)
{
	kt_header = register_sysctl_table(kt_root);
	return kt_header != NULL;
}

/* The path dev/kt/ro collides while kt_root is registered, so call kt_sysctl_register first. An
   accepted table is removed at once and reported as 1; a refused one gives 0. */
int kt_sysctl_register_duplicate(void)
{
	struct ctl_table_header *h = register_sysctl_table(kt_dup_root);
	if (h)
		unregister_sysctl_table(h);
	return h != NULL;
}

void kt_sysctl_unregister(void)
{
	unregister_sysctl_table(kt_header);
	kt_header = NULL;
}

/* ---- proc ---- */
static struct proc_dir_entry *kt_proc_dir;

/* Leaving *start unset means that page holds the file from offset 0, so the caller applies off
   itself. The three lines take 7 bytes each, 21 in all. */
static int kt_read_lines(char *page, char **start, off_t off, int count, int *eof, void *data)
{
	int len = 0, i;
	(void)start;
	(void)count;
	(void)data;
	for (i = 0; i < 3; i++)
		len += sprintf(page + len, "line %d\n", i);
	*eof = 1;
	(void)off;
	return len;
}

int kt_proc_setup(void)
{
	struct proc_dir_entry *e;
	kt_proc_dir = proc_mkdir("kt_dir", init_net.proc_net);
	if (!kt_proc_dir)
		return 0;
	e = create_proc_entry("lines", 0444, kt_proc_dir);
	if (!e)
		return 0;
	e->read_proc = kt_read_lines;
	return 1;
}

void kt_proc_teardown(void)
{
	/* The entry goes before the directory that holds it. */
	remove_proc_entry("lines", kt_proc_dir);
	remove_proc_entry("kt_dir", init_net.proc_net);
}

/* ---- many tables ---- */
#define KT_MANY 300
static int kt_many_val[KT_MANY];
static char kt_many_name[KT_MANY][8];
/* Static because a registered table must stay valid until it is unregistered. The second element
   of each pair stays zero and ends the table. */
static struct ctl_table kt_many_leaf[KT_MANY][2];
static struct ctl_table kt_many_dir[KT_MANY][2];
static struct ctl_table_header *kt_many_head[KT_MANY];
static int kt_many_count;

int kt_sysctl_register_many(int n)
{
	int i;
	for (i = 0; i < n && i < KT_MANY; i++) {
		/* The longest name, "e299", takes 5 of the 8 bytes with its terminator. */
		snprintf(kt_many_name[i], sizeof(kt_many_name[i]), "e%d", i);
		memset(kt_many_leaf[i], 0, sizeof(kt_many_leaf[i]));
		memset(kt_many_dir[i], 0, sizeof(kt_many_dir[i]));
		kt_many_leaf[i][0].procname = kt_many_name[i];
		kt_many_leaf[i][0].data = &kt_many_val[i];
		kt_many_leaf[i][0].maxlen = sizeof(int);
		kt_many_leaf[i][0].mode = 0644;
		kt_many_leaf[i][0].proc_handler = proc_dointvec;
		kt_many_dir[i][0].procname = "kt_many";
		kt_many_dir[i][0].mode = 0555;
		kt_many_dir[i][0].child = kt_many_leaf[i];
		kt_many_head[i] = register_sysctl_table(kt_many_dir[i]);
		/* The failed index is not counted, so i is the number of valid heads that
		   kt_sysctl_unregister_many has to release. */
		if (!kt_many_head[i])
			break;
	}
	kt_many_count = i;
	return i;
}

void kt_sysctl_unregister_many(void)
{
	int i;
	for (i = 0; i < kt_many_count; i++)
		unregister_sysctl_table(kt_many_head[i]);
	kt_many_count = 0;
}

/* ---- character device ---- */
static struct cdev kt_cdev;

/* Command 1 adds the minor number to the int at arg: 40 sent through minor 2 comes back as 42,
   which shows that the right inode arrived. */
static int kt_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
	int v;
	(void)file;
	if (cmd != 1)
		return -ENOTTY;
	if (copy_from_user(&v, (void __user *)arg, sizeof(v)))
		return -EFAULT;
	v += (int)iminor(inode);
	if (copy_to_user((void __user *)arg, &v, sizeof(v)))
		return -EFAULT;
	return 0;
}

static const struct file_operations kt_fops = {
	.owner = THIS_MODULE,
	.ioctl = kt_ioctl,
};

/* Reserves minors 0 to 3 before cdev_add makes the device reachable. Returns 0, or a negative
   errno. */
int kt_chrdev_setup(unsigned major)
{
	int rc = register_chrdev_region(MKDEV(major, 0), 4, "kt");
	if (rc)
		return rc;
	cdev_init(&kt_cdev, &kt_fops);
	return cdev_add(&kt_cdev, MKDEV(major, 0), 4);
}

void kt_chrdev_teardown(unsigned major)
{
	cdev_del(&kt_cdev);
	unregister_chrdev_region(MKDEV(major, 0), 4);
}

/* ---- interrupts ---- */
int kt_irq_nested(void)
{
	unsigned long a, b;
	int inner;
	DEFINE_SPINLOCK(lock);
	local_irq_save(a);
	/* Interrupts are already off here, so b records "off" and the unlock must leave them off;
	   restoring a turns them on again. The function returns 1 when all three checks hold, which
	   needs a caller with interrupts enabled. */
	spin_lock_irqsave(&lock, b);
	inner = irqs_disabled();
	spin_unlock_irqrestore(&lock, b);
	inner = inner && irqs_disabled();
	local_irq_restore(a);
	return inner && !irqs_disabled();
}

int kt_get_user_char(const char *p, int *out)
{
	char c = 0;
	int rc = get_user(c, p);
	*out = c;
	return rc;
}

int kt_get_user_char_irqs_off(const char *p, int *out)
{
	unsigned long flags;
	int rc;
	local_irq_save(flags);
	rc = kt_get_user_char(p, out);
	local_irq_restore(flags);
	return rc;
}

/* ---- memory, random bytes, board ---- */
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/gfp.h>
#include <linux/random.h>
#include <asm/vorn_board.h>

/* GFP_ATOMIC keeps the allocation from sleeping; the result is 0 when no page is available. */
unsigned long kt_page(void) { return __get_free_page(GFP_ATOMIC); }
void kt_free_page(unsigned long p) { free_page(p); }
void *kt_kmalloc(unsigned long n) { return kmalloc(n, GFP_KERNEL); }
void *kt_kzalloc(unsigned long n) { return kzalloc(n, GFP_KERNEL); }
void kt_kfree(void *p) { kfree(p); }
void *kt_kmalloc_atomic(unsigned long n) { return kmalloc(n, GFP_ATOMIC); }
void *kt_vmalloc(unsigned long n) { return vmalloc(n); }
void kt_vfree(void *p) { vfree(p); }
void kt_random(void *buf, int n) { get_random_bytes(buf, n); }

/* -100 means that no board was identified or that it lacks this callback; otherwise the callback's
   own result is passed on. */
int kt_board_led_line(int led)
{
	const struct board_info *b = board_identify();
	if (!b || !b->get_led_line)
		return -100;
	return b->get_led_line(b, 0, led);
}

int kt_board_led_count(void)
{
	const struct board_info *b = board_identify();
	if (!b || !b->get_led_count)
		return -100;
	return b->get_led_count(b, 0);
}

void kt_gpio(unsigned line, int value)
{
	/* The line is made an output before its level is set. */
	gpio_line_config(line, GPIO_LINE_OUTPUT);
	gpio_line_set(line, value);
}
