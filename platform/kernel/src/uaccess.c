/* User copies over the test's own memory, with injectable faults. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include "kshim_internal.h"
#include "../kshim/kshim.h"

/* Copies between kernel and "user" buffers that are in fact ordinary memory, and decides for each
   access whether it fails. Each copy of non-zero length passes kshim_user_fault, which also
   reports that the call may sleep and counts it. */
static int kshim_faults_armed;
static u32 kshim_fault_countdown;
static u32 kshim_accesses;

void kshim_uaccess_reset(void)
{
	kshim_faults_armed = 0;
	kshim_fault_countdown = 0;
	kshim_accesses = 0;
}

/* Lets n more accesses succeed and fails the ones after them until the faults are switched off; 0
   fails the very next one. */
void kshim_user_fault_after(uint32_t n)
{
	kshim_faults_armed = 1;
	kshim_fault_countdown = n;
}

void kshim_user_faults_off(void)
{
	kshim_faults_armed = 0;
}

uint32_t kshim_user_accesses(void) { return kshim_accesses; }

/* 1 when this access is to fail. */
static int kshim_user_fault(const void *addr)
{
	kshim_might_sleep("user access");
	kshim_accesses++;
	/* NULL fails even with no faults armed, and does not use up the countdown. */
	if (!addr)
		return 1;
	if (!kshim_faults_armed)
		return 0;
	if (kshim_fault_countdown) {
		kshim_fault_countdown--;
		return 0;
	}
	return 1;
}

/* Returns the number of bytes not copied, which is either 0 or all of n. A failed copy clears the
   destination, so no stale bytes are taken for input. */
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	if (!n)
		return 0;
	if (kshim_user_fault(from)) {
		memset(to, 0, n);
		return n;
	}
	memcpy(to, from, n);
	return 0;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	if (!n)
		return 0;
	if (kshim_user_fault(to))
		return n;
	memcpy(to, from, n);
	return 0;
}

int kshim_user_read(void *to, const void __user *from, unsigned long n)
{
	return copy_from_user(to, from, n) ? -EFAULT : 0;
}

int kshim_user_write(void __user *to, const void *from, unsigned long n)
{
	return copy_to_user(to, from, n) ? -EFAULT : 0;
}

int kshim_access_ok(int type, const void __user *addr, unsigned long size)
{
	(void)type;
	(void)size;
	return addr != NULL;
}

/* Returns the length without the terminator. A source that fills count bytes returns count and
   leaves dst unterminated. Each character is an access of its own. */
long strncpy_from_user(char *dst, const char __user *src, long count)
{
	long i;
	for (i = 0; i < count; i++) {
		char c;
		if (get_user(c, src + i))
			return -EFAULT;
		dst[i] = c;
		if (!c)
			return i;
	}
	return count;
}
