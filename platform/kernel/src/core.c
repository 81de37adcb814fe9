/* printk, misuse counting, interrupts, random bytes, utsname, board
 * support and the reset of the whole stand-in. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/irqflags.h>
#include <linux/random.h>
#include <linux/utsname.h>
#include <linux/delay.h>
#include <linux/ctype.h>
#include <linux/module.h>
#include <asm/vorn_board.h>
#include "kshim_internal.h"
#include "../kshim/kshim.h"

/* ---- printk ------------------------------------------------------------ */

#define KSHIM_LOG_MAX (256u * 1024u)

/* The log is one terminated string: kshim_log_len excludes the terminator and kshim_log_cap is the
   allocated size. The buffer is NULL until the first append. */
static char *kshim_log;
static size_t kshim_log_len;
static size_t kshim_log_cap;

/* Makes room in two steps: drop old text if the limit would be passed, then grow the buffer if it
   is too small. If growing fails the new text is dropped and the old log stays. */
static void kshim_log_append(const char *text, size_t n)
{
	if (kshim_log_len + n + 1 > KSHIM_LOG_MAX) {
		/* keep the newer half */
		size_t keep = kshim_log_len / 2;
		memmove(kshim_log, kshim_log + kshim_log_len - keep, keep);
		kshim_log_len = keep;
		if (n + 1 > KSHIM_LOG_MAX - kshim_log_len)
			return;
	}
	if (kshim_log_len + n + 1 > kshim_log_cap) {
		size_t cap = kshim_log_cap ? kshim_log_cap : 4096;
		char *p;
		/* Doubling from 4096 reaches KSHIM_LOG_MAX exactly after six steps, so the buffer never
		   outgrows the limit. */
		while (cap < kshim_log_len + n + 1)
			cap *= 2;
		p = kshim_host_calloc(cap);
		if (!p)
			return;
		if (kshim_log)
			memcpy(p, kshim_log, kshim_log_len);
		kshim_host_free(kshim_log);
		kshim_log = p;
		kshim_log_cap = cap;
	}
	memcpy(kshim_log + kshim_log_len, text, n);
	kshim_log_len += n;
	kshim_log[kshim_log_len] = 0;
}

int vprintk(const char *fmt, va_list args)
{
	char line[1024];
	int n = vsnprintf(line, sizeof(line), fmt, args);
	if (n < 0)
		return 0;
	/* vsnprintf returns the length it wanted: a 1500-character message comes back as 1500 but only
	   1023 characters are in line, so n is cut to match before it is used as a copy length. */
	if ((size_t)n >= sizeof(line))
		n = sizeof(line) - 1;
	kshim_log_append(line, (size_t)n);
	kshim_host_echo(line);
	return n;
}

int printk(const char *fmt, ...)
{
	va_list ap;
	int n;
	va_start(ap, fmt);
	n = vprintk(fmt, ap);
	va_end(ap);
	return n;
}

const char *kshim_printk_log(void)
{
	return kshim_log ? kshim_log : "";
}

void kshim_printk_clear(void)
{
	/* The buffer is kept for reuse; only the text is forgotten. */
	kshim_log_len = 0;
	if (kshim_log)
		kshim_log[0] = 0;
}

/* ---- misuse -------------------------------------------------------------- */

static u32 kshim_bugs;
static char kshim_bug_text[256];

/* Records the misuse and returns, so the caller has to decide how to go on. Only the latest text
   is kept, while the log keeps a line for each report. */
void kshim_bug(const char *file, int line, const char *what)
{
	kshim_bugs++;
	snprintf(kshim_bug_text, sizeof(kshim_bug_text), "%s:%d: %s", file, line, what);
	printk(KERN_ERR "kshim: %s\n", kshim_bug_text);
}

uint32_t kshim_bug_count(void) { return kshim_bugs; }
const char *kshim_last_bug(void) { return kshim_bug_text; }

/* ---- numbers --------------------------------------------------------------- */

static int kshim_digit(int c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	/* 99 is above any usable base, so the loop in simple_strtoul stops at every non-digit, the
	   terminator included. */
	return 99;
}

/* Base 0 picks 16 for "0x", 8 for a leading 0, else 10; wraps silently. */
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	unsigned long v = 0;
	if (!base) {
		base = 10;
		if (cp[0] == '0') {
			base = 8;
			/* The third character must be a hex digit: "0x1F" gives 31, but "0xg" stays octal,
			   gives 0 and leaves endp at the x. "017" gives 15. */
			if ((cp[1] == 'x' || cp[1] == 'X') && isxdigit(cp[2])) {
				base = 16;
				cp += 2;
			}
		}
	} else if (base == 16 && cp[0] == '0' && (cp[1] == 'x' || cp[1] == 'X')) {
		cp += 2;
	}
	while (kshim_digit(*cp) < (int)base) {
		v = v * base + (unsigned long)kshim_digit(*cp);
		cp++;
	}
	if (endp)
		*endp = (char *)cp;
	return v;
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	/* Only a leading minus is handled; spaces or a plus sign end the number at once with 0. */
	if (*cp == '-')
		return -(long)simple_strtoul(cp + 1, endp, base);
	return (long)simple_strtoul(cp, endp, base);
}

/* ---- interrupts ------------------------------------------------------------ */

static int kshim_irq_off;
static u32 kshim_irq_save_count;
static void (*kshim_irq_hook)(void *, int);
static void *kshim_irq_hook_arg;
static int kshim_in_irq_hook;

void kshim_set_irq_hook(void (*hook)(void *arg, int off), void *arg)
{
	kshim_irq_hook = hook;
	kshim_irq_hook_arg = arg;
}

static void kshim_irq_change(int off)
{
	/* Interrupt changes made by the hook itself do not call it again, which would otherwise
	   recurse. */
	if (!kshim_irq_hook || kshim_in_irq_hook)
		return;
	kshim_in_irq_hook = 1;
	kshim_irq_hook(kshim_irq_hook_arg, off);
	kshim_in_irq_hook = 0;
}

/* Acts only on a real change, so nested calls do not reach the hook. The flag is set before the
   hook call when going off and cleared after it when coming on, so the hook sees interrupts off
   both times. */
static void kshim_irq_set(int off)
{
	if (off && !kshim_irq_off) {
		kshim_irq_off = 1;
		kshim_irq_change(1);
	} else if (!off && kshim_irq_off) {
		kshim_irq_change(0);
		kshim_irq_off = 0;
	}
}

unsigned long kshim_irq_save(void)
{
	/* The earlier state is the return value. In a nested pair the outer save returns 0 and the
	   inner 1, so the inner restore leaves interrupts off and the outer one turns them on. */
	unsigned long flags = (unsigned long)kshim_irq_off;
	kshim_irq_set(1);
	kshim_irq_save_count++;
	return flags;
}

void kshim_irq_restore(unsigned long flags)
{
	/* A restore belongs to a save, after which interrupts must still be off; finding them on means
	   something enabled them in between or the pair is unbalanced. */
	if (!kshim_irq_off)
		kshim_bug(__FILE__, __LINE__, "local_irq_restore with interrupts on");
	kshim_irq_set(flags ? 1 : 0);
}

void kshim_irq_disable(void) { kshim_irq_set(1); }
void kshim_irq_enable(void) { kshim_irq_set(0); }
int kshim_irqs_disabled(void) { return kshim_irq_off; }
int kshim_irqs_off(void) { return kshim_irq_off; }
uint32_t kshim_irq_saves(void) { return kshim_irq_save_count; }

/* ---- calls that may sleep --------------------------------------------------- */

static void (*kshim_might_sleep_fn)(void *);
static void *kshim_might_sleep_arg;
static int kshim_in_might_sleep;

void kshim_set_might_sleep_hook(void (*hook)(void *arg), void *arg)
{
	kshim_might_sleep_fn = hook;
	kshim_might_sleep_arg = arg;
}

void kshim_might_sleep(const char *what)
{
	char text[96];

	/* This check comes before the hook test, so the misuse is counted even when no hook is set. */
	if (kshim_irq_off) {
		snprintf(text, sizeof(text), "%s may sleep, called with interrupts disabled", what);
		kshim_bug(__FILE__, __LINE__, text);
		return;
	}
	/* The hook may itself make calls that can sleep; the flag keeps those from entering it again. */
	if (!kshim_might_sleep_fn || kshim_in_might_sleep)
		return;
	kshim_in_might_sleep = 1;
	kshim_might_sleep_fn(kshim_might_sleep_arg);
	kshim_in_might_sleep = 0;
}

/* ---- random bytes ------------------------------------------------------------ */

static u32 kshim_rng = 0x2545F491u;

void kshim_random_seed(uint32_t seed)
{
	/* Zero is a fixed point of xorshift: from a zero state random32 would return 0 forever, so
	   seed 0 selects the default state. */
	kshim_rng = seed ? seed : 0x2545F491u;
}

u32 random32(void)
{
	/* xorshift32 */
	u32 x = kshim_rng;
	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	kshim_rng = x;
	return x;
}

void get_random_bytes(void *buf, int nbytes)
{
	u8 *p = buf;
	int i;
	/* Each byte uses up one random32 step and takes its top eight bits, so asking for 4 bytes
	   moves the generator on by 4 steps. A count of zero or less writes nothing. */
	for (i = 0; i < nbytes; i++)
		p[i] = (u8)(random32() >> 24);
}

/* ---- utsname ----------------------------------------------------------------- */

static struct new_utsname kshim_uts;

static void kshim_uts_reset(void)
{
	memset(&kshim_uts, 0, sizeof(kshim_uts));
	strcpy(kshim_uts.sysname, "Linux");
	strcpy(kshim_uts.nodename, "vorn");
	strcpy(kshim_uts.release, "2.6.32");
	strcpy(kshim_uts.machine, "mips");
}

struct new_utsname *init_utsname(void)
{
	/* An empty sysname marks the record as not filled yet, so it works before kshim_reset has run. */
	if (!kshim_uts.sysname[0])
		kshim_uts_reset();
	return &kshim_uts;
}

void kshim_set_nodename(const char *name)
{
	/* The defaults must be in place first; otherwise the next init_utsname call would fill them in
	   and overwrite the new name. */
	init_utsname();
	snprintf(kshim_uts.nodename, sizeof(kshim_uts.nodename), "%s", name);
}

/* ---- board support ------------------------------------------------------------- */

#define KSHIM_LINES 128
#define KSHIM_BOARD_LEDS 16

/* Callbacks, LED count and line table are set separately, so a test can build boards whose parts
   disagree, such as a count of 8 with only 4 lines. */
static struct board_info kshim_board;
static int kshim_board_present;
static int kshim_board_led_count;
static int kshim_board_lines[KSHIM_BOARD_LEDS];
static int kshim_board_nlines;
static signed char kshim_led_line_state[KSHIM_LINES];
static signed char kshim_gpio_dir[KSHIM_LINES];
static signed char kshim_gpio_val[KSHIM_LINES];
static u32 kshim_led_write_count;
static int kshim_led_mode_last;

static int kshim_board_led_count_cb(const struct board_info *board, int group)
{
	(void)board;
	return group == 0 ? kshim_board_led_count : 0;
}

static int kshim_board_led_line_cb(const struct board_info *board, int group, int led)
{
	(void)board;
	/* LEDs count from 1: LED 3 is kshim_board_lines[2], and LED 0 or one past the table gives -1. */
	if (group != 0 || led < 1 || led > kshim_board_nlines)
		return -1;
	return kshim_board_lines[led - 1];
}

/* Also puts back callbacks removed by kshim_board_drop_callbacks and makes the board present
   again. Lines beyond KSHIM_BOARD_LEDS are ignored, though count is stored as given. */
void kshim_board_set_leds(int32_t count, const int32_t *lines, uint32_t nlines)
{
	uint32_t i;
	kshim_board.name = "vorn-test-board";
	kshim_board.get_led_count = kshim_board_led_count_cb;
	kshim_board.get_led_line = kshim_board_led_line_cb;
	kshim_board_present = 1;
	kshim_board_led_count = count;
	if (nlines > KSHIM_BOARD_LEDS)
		nlines = KSHIM_BOARD_LEDS;
	for (i = 0; i < nlines; i++)
		kshim_board_lines[i] = lines[i];
	kshim_board_nlines = (int)nlines;
}

void kshim_board_set_absent(void)
{
	kshim_board_present = 0;
}

void kshim_board_drop_callbacks(int drop_count, int drop_line)
{
	if (drop_count)
		kshim_board.get_led_count = NULL;
	if (drop_line)
		kshim_board.get_led_line = NULL;
}

void kshim_board_reset(void)
{
	static const int32_t lines[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	kshim_board_set_leds(8, lines, 8);
	/* Filling with -1 sets each signed char to -1, the mark for a line never set; the setters
	   store only 0 or 1, so the mark stays distinct. */
	memset(kshim_led_line_state, -1, sizeof(kshim_led_line_state));
	memset(kshim_gpio_dir, -1, sizeof(kshim_gpio_dir));
	memset(kshim_gpio_val, -1, sizeof(kshim_gpio_val));
	kshim_led_write_count = 0;
	kshim_led_mode_last = -1;
}

const struct board_info *board_identify(void)
{
	/* Callers get the live record, so later changes by a test show through a pointer they already
	   hold. */
	return kshim_board_present ? &kshim_board : NULL;
}

int gpio_line_config(unsigned int line, int direction)
{
	if (line >= KSHIM_LINES)
		return -EINVAL;
	kshim_gpio_dir[line] = (signed char)(direction ? 1 : 0);
	return 0;
}

int gpio_line_set(unsigned int line, int value)
{
	if (line >= KSHIM_LINES)
		return -EINVAL;
	kshim_gpio_val[line] = (signed char)(value ? 1 : 0);
	return 0;
}

int gpio_led_set(int line, int mode, int state)
{
	/* A bad LED line is counted as misuse besides being refused, unlike in the two GPIO setters
	   above, and it does not add to the write count. */
	if (line < 0 || line >= KSHIM_LINES) {
		kshim_bug(__FILE__, __LINE__, "gpio_led_set on a line that does not exist");
		return -EINVAL;
	}
	kshim_led_line_state[line] = (signed char)(state ? 1 : 0);
	kshim_led_write_count++;
	kshim_led_mode_last = mode;
	return 0;
}

int kshim_led_state(int32_t line)
{
	if (line < 0 || line >= KSHIM_LINES)
		return -1;
	return kshim_led_line_state[line];
}

uint32_t kshim_led_writes(void) { return kshim_led_write_count; }
int kshim_led_last_mode(void) { return kshim_led_mode_last; }

int kshim_gpio_direction(uint32_t line)
{
	return line < KSHIM_LINES ? kshim_gpio_dir[line] : -1;
}

int kshim_gpio_value(uint32_t line)
{
	return line < KSHIM_LINES ? kshim_gpio_val[line] : -1;
}

/* ---- whole stand-in ---------------------------------------------------------------- */

void kshim_reset(void)
{
	kshim_printk_clear();
	kshim_bugs = 0;
	kshim_bug_text[0] = 0;
	/* Set directly rather than through kshim_irq_set, so a hook left by the previous test is not
	   called during the reset. */
	kshim_irq_off = 0;
	kshim_irq_save_count = 0;
	kshim_irq_hook = NULL;
	kshim_irq_hook_arg = NULL;
	kshim_in_irq_hook = 0;
	kshim_might_sleep_fn = NULL;
	kshim_might_sleep_arg = NULL;
	kshim_in_might_sleep = 0;
	kshim_random_seed(0);
	kshim_uts_reset();
	kshim_board_reset();
	kshim_timer_reset();
	kshim_sysctl_reset();
	kshim_proc_reset();
	kshim_chrdev_reset();
	kshim_uaccess_reset();
	kshim_module_reset();
	kshim_mem_reset();
}

/* ---- the module: references and unloading --------------------------------- */

struct module __this_module = { "module", 0, 0 };
/* Kept here because kshim_module_exit takes no arguments and has to find the exit function itself. */
static void (*kshim_module_exit_fn)(void);
static int kshim_module_gone;

void kshim_module_reset(void)
{
	__this_module.refs = 0;
	__this_module.unloading = 0;
	kshim_module_exit_fn = NULL;
	kshim_module_gone = 0;
}

int try_module_get(struct module *module)
{
	/* A NULL module stands for operations without an owner: there is nothing to count, so the get
	   succeeds and module_put ignores it as well. */
	if (!module)
		return 1;
	/* Once unloading has begun no new reference is given, so kshim_chrdev_open fails with -ENXIO
	   from then on. */
	if (module->unloading)
		return 0;
	module->refs++;
	return 1;
}

void module_put(struct module *module)
{
	if (!module)
		return;
	if (module->refs <= 0) {
		kshim_bug(__FILE__, __LINE__, "module_put without a reference");
		return;
	}
	module->refs--;
}

unsigned int module_refcount(struct module *module)
{
	return module ? (unsigned int)module->refs : 0;
}

uint32_t kshim_module_refs(void)
{
	return (uint32_t)__this_module.refs;
}

static void kshim_module_exit(void)
{
	kshim_module_exit_fn();
	/* Reached only after the exit function has returned; while it waits, kshim_module_state still
	   reports 1. */
	kshim_module_gone = 1;
}

/* As rmmod: refused while referenced; otherwise the exit function runs in
 * a task of its own, which may wait there (for a sysctl handler still
 * running) while the caller's context goes on. */
int kshim_delete_module(void (*exit_fn)(void))
{
	int rc;
	/* The flag stays set after the exit has finished, so a second unload gives -EBUSY until
	   kshim_module_reset. */
	if (__this_module.unloading)
		return -EBUSY;
	if (__this_module.refs)
		return -EWOULDBLOCK;
	/* Set before the exit function starts, so nobody can take a reference while it tears things
	   down. */
	__this_module.unloading = 1;
	kshim_module_exit_fn = exit_fn;
	rc = kshim_host_side_run(kshim_module_exit);
	/* Without a separate task the exit function runs to its end in the caller's context, so the
	   result is 0. */
	if (rc < 0) {
		kshim_module_exit();
		return 0;
	}
	return rc;
}

int kshim_module_state(void)
{
	if (kshim_module_gone)
		return 2;
	return __this_module.unloading ? 1 : 0;
}
