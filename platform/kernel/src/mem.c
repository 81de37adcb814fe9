/* kmalloc, vmalloc and pages with leak counting and injectable failure. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/gfp.h>
#include "kshim_internal.h"
#include "../kshim/kshim.h"

/* Hands out zeroed or patterned memory for the kernel allocation calls, counts what has not been
   given back, and can make allocations fail on request. The kmalloc and vmalloc families go
   through kshim_alloc and kshim_free, while pages take their memory from the host directly but
   share the same failure countdown and counter. kshim_outstanding is signed, so a free without a
   counted allocation shows as a negative number. */
static int kshim_alloc_armed;
static u32 kshim_alloc_countdown;
static s32 kshim_outstanding;

void kshim_mem_reset(void)
{
	kshim_alloc_armed = 0;
	kshim_alloc_countdown = 0;
	kshim_outstanding = 0;
}

/* Lets n more allocations succeed and then fails each one until kshim_alloc_faults_off or a reset.
   With n = 1 the next kmalloc works and the one after it returns NULL. */
void kshim_alloc_fail_after(uint32_t n)
{
	kshim_alloc_armed = 1;
	kshim_alloc_countdown = n;
}

void kshim_alloc_faults_off(void) { kshim_alloc_armed = 0; }
int32_t kshim_alloc_outstanding(void) { return kshim_outstanding; }

static int kshim_alloc_fails(void)
{
	if (!kshim_alloc_armed)
		return 0;
	if (kshim_alloc_countdown) {
		kshim_alloc_countdown--;
		return 0;
	}
	return 1;
}

void *kshim_alloc(size_t size)
{
	void *p;
	if (kshim_alloc_fails())
		return NULL;
	p = kshim_host_calloc(size);
	if (p)
		kshim_outstanding++;
	return p;
}

void kshim_free(const void *p)
{
	if (!p)
		return;
	kshim_outstanding--;
	kshim_host_free((void *)p);
}

/* kmalloc memory is not zeroed in a kernel: a pattern shows code that
 * relies on zeroes. */
void *kmalloc(size_t size, gfp_t flags)
{
	void *p;

	if (flags & __GFP_WAIT)
		kshim_might_sleep("kmalloc");
	p = kshim_alloc(size);
	if (p && !(flags & __GFP_ZERO))
		memset(p, 0x6b, size);
	return p;
}

void *kzalloc(size_t size, gfp_t flags)
{
	if (flags & __GFP_WAIT)
		kshim_might_sleep("kzalloc");
	return kshim_alloc(size);
}

void kfree(const void *p)
{
	kshim_free(p);
}

void *vmalloc(unsigned long size)
{
	void *p;

	kshim_might_sleep("vmalloc");
	p = kshim_alloc(size);
	if (p)
		memset(p, 0x6b, size);
	return p;
}

void vfree(const void *p)
{
	kshim_free(p);
}

unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	void *p;
	size_t size;
	if (gfp & __GFP_WAIT)
		kshim_might_sleep("__get_free_pages");
	/* The order is tested first, so a refused order does not use up a step of the failure
	   countdown. Order 8 is the largest accepted, 256 pages. */
	if (order > 8 || kshim_alloc_fails())
		return 0;
	size = (size_t)PAGE_SIZE << order;
	p = kshim_host_page_alloc(size);
	if (!p)
		return 0;
	kshim_outstanding++;
	memset(p, (gfp & __GFP_ZERO) ? 0 : 0x6b, size);
	return (unsigned long)p;
}

unsigned long get_zeroed_page(gfp_t gfp)
{
	return __get_free_pages(gfp | __GFP_ZERO, 0);
}

void free_pages(unsigned long addr, unsigned int order)
{
	(void)order;
	if (!addr)
		return;
	if (addr & (PAGE_SIZE - 1))
		kshim_bug(__FILE__, __LINE__, "free_pages of an address that is not a page");
	kshim_outstanding--;
	kshim_host_free((void *)addr);
}
