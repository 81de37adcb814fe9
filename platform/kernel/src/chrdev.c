/* Character-device regions and cdevs, opened by tests by major:minor. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/module.h>
#include "kshim_internal.h"
#include "../kshim/kshim.h"

#define KSHIM_REGIONS 16
#define KSHIM_CDEVS 32

struct kshim_region {
	dev_t from;
	unsigned count;
	char name[32];
	int used;
};

struct kshim_file {
	struct inode inode;
	struct file file;
	struct cdev *cdev;
};

/* Number reservations and live devices are kept apart: registering a region makes nothing
   openable, and only kshim_cdevs is searched on open. A NULL slot there is free. */
static struct kshim_region kshim_regions[KSHIM_REGIONS];
static struct cdev *kshim_cdevs[KSHIM_CDEVS];

void kshim_chrdev_reset(void)
{
	memset(kshim_regions, 0, sizeof(kshim_regions));
	memset(kshim_cdevs, 0, sizeof(kshim_cdevs));
}

/* Tests the half-open ranges [a, a+na) and [b, b+nb). Ranges 10..13 and 13..14 overlap, since 10 <
   15 and 13 < 14; with b at 14 the second test fails, so neighbours may touch. */
static int kshim_overlaps(dev_t a, unsigned na, dev_t b, unsigned nb)
{
	return a < b + nb && b < a + na;
}

/* One pass both looks for a clash and remembers the first free slot. The slot is filled only after
   the whole table has been checked, because a clash may sit behind it. A full table also gives
   -EBUSY. */
int register_chrdev_region(dev_t from, unsigned count, const char *name)
{
	int i, free_slot = -1;
	if (!count)
		return -EINVAL;
	for (i = 0; i < KSHIM_REGIONS; i++) {
		if (!kshim_regions[i].used) {
			if (free_slot < 0)
				free_slot = i;
			continue;
		}
		if (kshim_overlaps(from, count, kshim_regions[i].from, kshim_regions[i].count))
			return -EBUSY;
	}
	if (free_slot < 0)
		return -EBUSY;
	kshim_regions[free_slot].from = from;
	kshim_regions[free_slot].count = count;
	kshim_regions[free_slot].used = 1;
	snprintf(kshim_regions[free_slot].name, sizeof(kshim_regions[free_slot].name), "%s",
		 name ? name : "");
	return 0;
}

void unregister_chrdev_region(dev_t from, unsigned count)
{
	int i;
	for (i = 0; i < KSHIM_REGIONS; i++) {
		/* Start and count must both match the registration; part of a region cannot be given back. */
		if (kshim_regions[i].used && kshim_regions[i].from == from &&
		    kshim_regions[i].count == count) {
			kshim_regions[i].used = 0;
			return;
		}
	}
	kshim_bug(__FILE__, __LINE__, "unregister_chrdev_region of a region not registered");
}

int kshim_chrdev_region_taken(uint32_t major, uint32_t minor)
{
	dev_t d = MKDEV(major, minor);
	int i;
	for (i = 0; i < KSHIM_REGIONS; i++)
		if (kshim_regions[i].used && kshim_overlaps(d, 1, kshim_regions[i].from,
							    kshim_regions[i].count))
			return 1;
	return 0;
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	/* Clears the whole structure, so set other fields such as the owner after this call and before
	   cdev_add. */
	memset(cdev, 0, sizeof(*cdev));
	cdev->ops = fops;
}

/* Stores the caller's pointer, not a copy, so the cdev must stay alive until cdev_del. Overlaps
   are checked in a pass of their own, before a slot is taken. */
int cdev_add(struct cdev *cdev, dev_t dev, unsigned count)
{
	int i;
	if (!count)
		return -EINVAL;
	for (i = 0; i < KSHIM_CDEVS; i++) {
		if (kshim_cdevs[i] &&
		    kshim_overlaps(dev, count, kshim_cdevs[i]->dev, kshim_cdevs[i]->count))
			return -EBUSY;
	}
	for (i = 0; i < KSHIM_CDEVS; i++) {
		if (!kshim_cdevs[i]) {
			cdev->dev = dev;
			cdev->count = count;
			cdev->kshim_added = 1;
			kshim_cdevs[i] = cdev;
			return 0;
		}
	}
	return -ENOMEM;
}

void cdev_del(struct cdev *cdev)
{
	int i;
	for (i = 0; i < KSHIM_CDEVS; i++) {
		if (kshim_cdevs[i] == cdev) {
			kshim_cdevs[i] = NULL;
			cdev->kshim_added = 0;
			return;
		}
	}
	kshim_bug(__FILE__, __LINE__, "cdev_del of a cdev not added");
}

loff_t no_llseek(struct file *file, loff_t offset, int origin)
{
	(void)file;
	(void)offset;
	(void)origin;
	return -ESPIPE;
}

loff_t default_llseek(struct file *file, loff_t offset, int origin)
{
	/* At position 10, SEEK_CUR with -4 gives 6, while -11 gives -EINVAL and leaves f_pos at 10.
	   SEEK_END is refused too. */
	if (origin == SEEK_CUR)
		offset += file->f_pos;
	else if (origin != SEEK_SET)
		return -EINVAL;
	if (offset < 0)
		return -EINVAL;
	file->f_pos = offset;
	return offset;
}

int nonseekable_open(struct inode *inode, struct file *filp)
{
	(void)inode;
	(void)filp;
	return 0;
}

/* Takes the module reference first, then the file, then calls the driver's open. Each failure
   undoes the earlier steps, so a failed open leaves no reference behind. A driver without an open
   callback simply succeeds, and err may be NULL. */
struct kshim_file *kshim_chrdev_open(uint32_t major, uint32_t minor, int *err)
{
	dev_t d = MKDEV(major, minor);
	struct cdev *c = NULL;
	struct kshim_file *f;
	int i, rc;
	for (i = 0; i < KSHIM_CDEVS; i++)
		if (kshim_cdevs[i] && kshim_overlaps(d, 1, kshim_cdevs[i]->dev, kshim_cdevs[i]->count))
			c = kshim_cdevs[i];
	if (!c) {
		if (err)
			*err = -ENXIO;
		return NULL;
	}
	/* an open file holds a reference to the module of its operations */
	if (!try_module_get(c->ops ? c->ops->owner : NULL)) {
		if (err)
			*err = -ENXIO;
		return NULL;
	}
	f = kshim_host_calloc(sizeof(*f));
	if (!f) {
		module_put(c->ops ? c->ops->owner : NULL);
		if (err)
			*err = -ENOMEM;
		return NULL;
	}
	f->cdev = c;
	f->inode.i_rdev = d;
	f->inode.i_cdev = c;
	f->file.f_op = c->ops;
	f->file.f_inode = &f->inode;
	rc = (c->ops && c->ops->open) ? c->ops->open(&f->inode, &f->file) : 0;
	if (rc) {
		kshim_host_free(f);
		module_put(c->ops ? c->ops->owner : NULL);
		if (err)
			*err = rc;
		return NULL;
	}
	if (err)
		*err = 0;
	return f;
}

int32_t kshim_chrdev_ioctl(struct kshim_file *f, uint32_t cmd, uintptr_t arg)
{
	const struct file_operations *ops = f->file.f_op;
	/* unlocked_ioctl wins when a driver sets both; the older callback also gets the inode. */
	if (ops && ops->unlocked_ioctl)
		return (int32_t)ops->unlocked_ioctl(&f->file, cmd, (unsigned long)arg);
	if (ops && ops->ioctl)
		return ops->ioctl(&f->inode, &f->file, cmd, (unsigned long)arg);
	return -ENOTTY;
}

int32_t kshim_chrdev_read(struct kshim_file *f, void *buf, size_t n)
{
	const struct file_operations *ops = f->file.f_op;
	if (!ops || !ops->read)
		return -EINVAL;
	/* The driver gets the address of the file's own position, so what it advances carries over to
	   the next read or write. */
	return (int32_t)ops->read(&f->file, buf, n, &f->file.f_pos);
}

int32_t kshim_chrdev_write(struct kshim_file *f, const void *buf, size_t n)
{
	const struct file_operations *ops = f->file.f_op;
	if (!ops || !ops->write)
		return -EINVAL;
	return (int32_t)ops->write(&f->file, buf, n, &f->file.f_pos);
}

/* Frees the file whatever the driver's release returns, so f must not be used afterwards. */
int kshim_chrdev_release(struct kshim_file *f)
{
	const struct file_operations *ops = f->file.f_op;
	int rc = (ops && ops->release) ? ops->release(&f->inode, &f->file) : 0;
	kshim_host_free(f);
	/* The reference is dropped last, so the module stays loaded while its release callback runs;
	   ops was fetched earlier because f is already freed here. */
	module_put(ops ? ops->owner : NULL);
	return rc;
}
