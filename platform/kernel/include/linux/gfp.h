/*
 * Names allocation flags and page geometry and declares page allocators that return addresses as
 * unsigned long.
 */
#ifndef _LINUX_GFP_H
#define _LINUX_GFP_H
#include <linux/types.h>
/* __GFP_WAIT: the allocation may sleep to find memory. */
#define __GFP_WAIT	0x10u
/* Lacks the __GFP_WAIT bit 0x10, which 0xd0 of GFP_KERNEL contains. */
#define GFP_ATOMIC	0x20u
#define GFP_KERNEL	0xd0u
#define __GFP_ZERO	0x8000u
#define PAGE_SIZE	4096UL
#define PAGE_SHIFT	12
/* Clears the low 12 bits: 0x12345 becomes 0x12000. */
#define PAGE_MASK	(~(PAGE_SIZE - 1))
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp);
void free_pages(unsigned long addr, unsigned int order);
#define __get_free_page(gfp)	__get_free_pages((gfp), 0)
#define free_page(addr)		free_pages((addr), 0)
#endif
