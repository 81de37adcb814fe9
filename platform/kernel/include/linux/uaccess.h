/* Copies between kernel and user memory. In the stand-in user memory is
 * the test's memory; a test can make any copy fail. */
#ifndef _LINUX_UACCESS_H
#define _LINUX_UACCESS_H

#include <linux/types.h>
#include <linux/kernel.h>

#define VERIFY_READ	0
#define VERIFY_WRITE	1

/* Both return the number of bytes NOT copied. */
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
int kshim_user_read(void *to, const void __user *from, unsigned long n);
int kshim_user_write(void __user *to, const void *from, unsigned long n);
int kshim_access_ok(int type, const void __user *addr, unsigned long size);
long strncpy_from_user(char *dst, const char __user *src, long count);

#define access_ok(type, addr, size) kshim_access_ok((type), (const void *)(addr), (size))

#define get_user(x, ptr) ({ \
	union { __typeof__(*(ptr)) v; unsigned char b[sizeof(*(ptr))]; } __gu = { .b = { 0 } }; \
	int __gu_err = kshim_user_read(__gu.b, (ptr), sizeof(*(ptr))); \
	if (__gu_err) \
		__builtin_memset(__gu.b, 0, sizeof(__gu.b)); \
	(x) = __gu.v; \
	__gu_err; })

#define put_user(x, ptr) ({ \
	__typeof__(*(ptr)) __pu_val = (x); \
	kshim_user_write((ptr), &__pu_val, sizeof(*(ptr))); })

#define __get_user(x, ptr) get_user(x, ptr)
#define __put_user(x, ptr) put_user(x, ptr)

#endif
