/* Files, inodes and file operations as character devices and proc
 * entries use them (2.6.32: ioctl takes the inode). */
#ifndef _LINUX_FS_H
#define _LINUX_FS_H

#include <linux/types.h>
#include <linux/kdev_t.h>


struct module;
struct cdev;
struct file;
struct inode;
struct poll_table_struct;

struct inode {
	dev_t i_rdev;
	struct cdev *i_cdev;
	/* Untyped, like private_data in struct file: whoever stores the pointer and whoever reads it
	   back must agree on the type. */
	void *i_private;
};

struct file {
	/* The operations table is defined further down; a pointer member does not need the complete
	   type. */
	const struct file_operations *f_op;
	void *private_data;
	unsigned int f_flags;
	loff_t f_pos;
	struct inode *f_inode;
};

struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	/* The position comes by pointer so that the handler can advance it; the buffer is a user space
	   address. */
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	unsigned int (*poll)(struct file *, struct poll_table_struct *);
	/* Takes the inode and returns int, while unlocked_ioctl gets just the file and returns long,
	   so one handler cannot fill both slots. */
	int (*ioctl)(struct inode *, struct file *, unsigned int, unsigned long);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
};

#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2

/* For a device number made by MKDEV(240, 3) this gives 3 and imajor gives 240. */
static inline unsigned iminor(const struct inode *inode) { return MINOR(inode->i_rdev); }
static inline unsigned imajor(const struct inode *inode) { return MAJOR(inode->i_rdev); }

int register_chrdev_region(dev_t from, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);
loff_t no_llseek(struct file *file, loff_t offset, int origin);
loff_t default_llseek(struct file *file, loff_t offset, int origin);
int nonseekable_open(struct inode *inode, struct file *filp);

#endif
