/*
 * Declares the vmalloc allocator, whose memory goes back through vfree, not kfree.
 */
#ifndef _LINUX_VMALLOC_H
#define _LINUX_VMALLOC_H
#include <linux/types.h>
void *vmalloc(unsigned long size);
void vfree(const void *p);
#endif
