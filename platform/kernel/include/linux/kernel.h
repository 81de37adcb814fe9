/* printk, string formatting and small helpers. */
#ifndef _LINUX_KERNEL_H
#define _LINUX_KERNEL_H

#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/stddef.h>
#include <linux/errno.h>

/* Variable arguments from the compiler itself (no C library header). */
typedef __builtin_va_list va_list;
#ifndef va_start
/* Defined only when no earlier header has supplied va_start. */
#define va_start(v, l)	__builtin_va_start(v, l)
#define va_end(v)	__builtin_va_end(v)
#define va_arg(v, T)	__builtin_va_arg(v, T)
#define va_copy(d, s)	__builtin_va_copy(d, s)
#endif

/* A string literal without a comma after it, so it joins the format: KERN_ERR "x" is "<3>x". */
#define KERN_EMERG	"<0>"
#define KERN_ALERT	"<1>"
#define KERN_CRIT	"<2>"
#define KERN_ERR	"<3>"
#define KERN_WARNING	"<4>"
#define KERN_NOTICE	"<5>"
#define KERN_INFO	"<6>"
#define KERN_DEBUG	"<7>"

#ifndef INT_MAX
#define INT_MAX		((int)(~0U >> 1))
/* Built by subtraction so that each step stays within the range of int. */
#define INT_MIN		(-INT_MAX - 1)
#define UINT_MAX	(~0U)
#define LONG_MAX	((long)(~0UL >> 1))
#define ULONG_MAX	(~0UL)
#endif

/* Needs a real array; for a pointer, sizeof would measure the pointer. */
#define ARRAY_SIZE(a)	(sizeof(a) / sizeof((a)[0]))
/* Steps back from a member to its structure: a member at offset 16 and address 0x1010 gives
   0x1000. */
#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - offsetof(type, member)))
/* The chosen argument is evaluated twice, so pass expressions without side effects. */
#define min(a, b)	((a) < (b) ? (a) : (b))
#define max(a, b)	((a) > (b) ? (a) : (b))
/* Casting first avoids mixed signedness: min_t(int, -1, 4U) is -1, while min would compare -1 as
   UINT_MAX and pick 4. */
#define min_t(t, a, b)	((t)(a) < (t)(b) ? (t)(a) : (t)(b))
#define max_t(t, a, b)	((t)(a) > (t)(b) ? (t)(a) : (t)(b))

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The 0 tells the compiler to check the format string alone, as a va_list cannot be checked. */
int vprintk(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));

/* The C library provides the formatting itself. */
int snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) __attribute__((format(printf, 3, 0)));
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int sscanf(const char *buf, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
int vsscanf(const char *buf, const char *fmt, va_list args) __attribute__((format(scanf, 2, 0)));

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);

/* Misuse the stand-in can see (a bug in kernel terms) is counted for tests. */
void kshim_bug(const char *file, int line, const char *what);
#define BUG() kshim_bug(__FILE__, __LINE__, "BUG")
#define BUG_ON(c) do { if (unlikely(c)) kshim_bug(__FILE__, __LINE__, #c); } while (0)
/* A statement expression that evaluates c once and yields 0 or 1, so it can stand inside an if;
   BUG_ON yields no value. */
#define WARN_ON(c) ({ int __w = !!(c); if (unlikely(__w)) kshim_bug(__FILE__, __LINE__, #c); unlikely(__w); })

#endif
