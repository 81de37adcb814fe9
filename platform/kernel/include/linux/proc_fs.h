/* Proc entries: directories, read_proc/write_proc entries and entries
 * with file operations. */
#ifndef _LINUX_PROC_FS_H
#define _LINUX_PROC_FS_H

#include <linux/types.h>
#include <linux/fs.h>

struct proc_dir_entry;

/* A function type, not a pointer type, hence the explicit star on the fields below; page carries
   no __user mark, unlike the buffer of write_proc_t. */
typedef int (read_proc_t)(char *page, char **start, off_t off,
			  int count, int *eof, void *data);
typedef int (write_proc_t)(struct file *file, const char __user *buffer,
			   unsigned long count, void *data);

struct proc_dir_entry {
	/* Held inside the entry: at most 63 characters and the terminator. */
	char name[64];
	mode_t mode;
	struct proc_dir_entry *parent;
	/* Head of the directory's children, which are chained through their next fields. */
	struct proc_dir_entry *subdir;
	struct proc_dir_entry *next;
	const struct file_operations *proc_fops;
	read_proc_t *read_proc;
	write_proc_t *write_proc;
	/* Handed to read_proc and write_proc as their last argument, so one handler can serve several
	   entries. */
	void *data;
	int is_dir;
};

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *create_proc_entry(const char *name, mode_t mode,
					 struct proc_dir_entry *parent);
struct proc_dir_entry *proc_create_data(const char *name, mode_t mode,
					struct proc_dir_entry *parent,
					const struct file_operations *fops, void *data);
static inline struct proc_dir_entry *proc_create(const char *name, mode_t mode,
						 struct proc_dir_entry *parent,
						 const struct file_operations *fops)
{
	/* Leaves data NULL; handlers that need a pointer of their own per entry call for
	   proc_create_data. */
	return proc_create_data(name, mode, parent, fops, NULL);
}
/* Finds the entry by name and parent, so the caller has to keep the parent rather than the entry. */
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
/* Leads from an open inode back to its entry, and so to data. */
struct proc_dir_entry *PDE(const struct inode *inode);

#endif
