/* The proc tree: directories, read_proc/write_proc entries and entries
 * with file operations, read and written by tests by path. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/proc_fs.h>
#include <linux/gfp.h>
#include <net/net_namespace.h>
#include "kshim_internal.h"
#include "../kshim/kshim.h"

/* Keeps a tree of named entries under one static root and plays the part of the user process that
   opens, reads or writes them by path. kshim_proc_add is the single place where entries are made,
   and kshim_proc_find resolves the paths for reads and writes. A NULL init_net.proc_net means the
   tree is not built yet; the first add or lookup then runs kshim_proc_reset, which creates the
   "net" directory. Entries come straight from the host allocator, so they neither count as
   outstanding allocations nor fail by injection. */
static struct proc_dir_entry kshim_proc_root = { .name = "", .mode = 0555, .is_dir = 1 };
struct net init_net;

struct kshim_proc_inode {
	struct inode inode;
	struct proc_dir_entry *pde;
};

/* Frees an entry, its later siblings and everything below them. A caller that wants a single entry
   gone must unlink it and clear its next pointer first. */
static void kshim_proc_free_tree(struct proc_dir_entry *e)
{
	while (e) {
		struct proc_dir_entry *next = e->next;
		kshim_proc_free_tree(e->subdir);
		kshim_host_free(e);
		e = next;
	}
}

static struct proc_dir_entry *kshim_proc_add(const char *name, mode_t mode,
					     struct proc_dir_entry *parent, int is_dir)
{
	struct proc_dir_entry *e, *c;
	/* kshim_proc_reset itself calls this function while proc_net is NULL; passing the root
	   explicitly is what keeps that call from resetting again without end. */
	if (!init_net.proc_net && parent != &kshim_proc_root)
		kshim_proc_reset();
	/* The length limit leaves room for the terminator, which the strcpy below relies on. */
	if (!name || !*name || strlen(name) >= sizeof(e->name) || strchr(name, '/'))
		return NULL;
	if (!parent)
		parent = &kshim_proc_root;
	for (c = parent->subdir; c; c = c->next) {
		if (strcmp(c->name, name) == 0) {
			/* A duplicate is only warned about and still added. New entries go to the head of the
			   list, so the newer one hides the older until it is removed. */
			printk(KERN_WARNING "proc_dir_entry '%s/%s' already registered\n",
			       parent->name, name);
			break;
		}
	}
	e = kshim_host_calloc(sizeof(*e));
	if (!e)
		return NULL;
	strcpy(e->name, name);
	e->mode = mode;
	e->is_dir = is_dir;
	e->parent = parent;
	e->next = parent->subdir;
	parent->subdir = e;
	return e;
}

void kshim_proc_reset(void)
{
	kshim_proc_free_tree(kshim_proc_root.subdir);
	kshim_proc_root.subdir = NULL;
	init_net.proc_net = NULL;
	init_net.proc_net = kshim_proc_add("net", 0555, &kshim_proc_root, 1);
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
	return kshim_proc_add(name, 0555, parent, 1);
}

struct proc_dir_entry *create_proc_entry(const char *name, mode_t mode,
					 struct proc_dir_entry *parent)
{
	/* A mode of 0 stands for read-only, 0444; proc_create_data follows the same rule. */
	return kshim_proc_add(name, mode ? mode : 0444, parent, 0);
}

struct proc_dir_entry *proc_create_data(const char *name, mode_t mode,
					struct proc_dir_entry *parent,
					const struct file_operations *fops, void *data)
{
	struct proc_dir_entry *e = kshim_proc_add(name, mode ? mode : 0444, parent, 0);
	if (e) {
		/* Only the pointers are stored, so the operations and the data must outlive the entry. */
		e->proc_fops = fops;
		e->data = data;
	}
	return e;
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	struct proc_dir_entry **link;
	if (!parent)
		parent = &kshim_proc_root;
	for (link = &parent->subdir; *link; link = &(*link)->next) {
		struct proc_dir_entry *e = *link;
		if (strcmp(e->name, name) != 0)
			continue;
		*link = e->next;
		if (e->subdir)
			kshim_bug(__FILE__, __LINE__, "remove_proc_entry of a directory not empty");
		/* Cuts the entry off from its siblings, which kshim_proc_free_tree would otherwise free
		   along with it. */
		e->next = NULL;
		kshim_proc_free_tree(e);
		return;
	}
	kshim_bug(__FILE__, __LINE__, "remove_proc_entry of an entry that does not exist");
}

struct proc_dir_entry *PDE(const struct inode *inode)
{
	/* Valid only for an inode embedded in a struct kshim_proc_inode, as the read and write
	   functions below build it on their stack. */
	return container_of(inode, struct kshim_proc_inode, inode)->pde;
}

/* Resolves one component at a time from the root. Leading, repeated and trailing slashes are
   skipped, so "/net//kt_dir/" equals "net/kt_dir". The root itself is never returned: an empty
   path yields NULL. */
static struct proc_dir_entry *kshim_proc_find(const char *path)
{
	struct proc_dir_entry *dir;
	const char *p = path;
	if (!init_net.proc_net)
		kshim_proc_reset();
	dir = &kshim_proc_root;
	while (*p) {
		struct proc_dir_entry *c;
		size_t n;
		while (*p == '/')
			p++;
		if (!*p)
			break;
		n = strcspn(p, "/");
		/* The component is not terminated in the path, so the length is compared before the bytes;
		   "net" does not match an entry "network". */
		for (c = dir->subdir; c; c = c->next)
			if (strlen(c->name) == n && memcmp(c->name, p, n) == 0)
				break;
		if (!c)
			return NULL;
		dir = c;
		p += n;
	}
	return dir == &kshim_proc_root ? NULL : dir;
}

int kshim_proc_exists(const char *path)
{
	return kshim_proc_find(path) != NULL;
}

/* Drives the old read_proc protocol, in which the callback fills one page and says through start
   where its data lies. The loop ends at eof, at an empty round, when only the terminator still
   fits, or after 4096 rounds. The caller guarantees that cap is at least 1. */
static int32_t kshim_proc_read_proc(struct proc_dir_entry *e, char *out, size_t cap)
{
	char *page = kshim_host_page_alloc(PAGE_SIZE);
	size_t got = 0;
	off_t off = 0;
	int rounds;
	if (!page)
		return -ENOMEM;
	for (rounds = 0; rounds < 4096 && got + 1 < cap; rounds++) {
		char *start = NULL;
		int eof = 0;
		size_t want = cap - 1 - got;
		int n;
		if (want > PAGE_SIZE)
			want = PAGE_SIZE;
		n = e->read_proc(page, &start, off, (int)want, &eof, e->data);
		if (n < 0) {
			kshim_host_free(page);
			out[got] = 0;
			return n;
		}
		/* With start left NULL the callback has written its whole text from the beginning of the
		   page, so the part before off was already delivered. For a text of 21 bytes the first
		   round copies 21, and the second sees 21 <= 21 and ends. */
		if (!start) {
			if (n <= off)
				n = 0;
			else {
				start = page + off;
				n -= (int)off;
			}
			off += n;
		} else if (start < page) {
			/* A start below the page is not an address but the amount by which the offset moves
			   on; the data then begins at the page itself. */
			off += (off_t)(unsigned long)start;
			start = page;
		} else {
			off += n;
		}
		if ((size_t)n > want)
			n = (int)want;
		if (n > 0 && start + n <= page + PAGE_SIZE) {
			memcpy(out + got, start, (size_t)n);
			got += (size_t)n;
		}
		if (n <= 0 || eof)
			break;
	}
	out[got] = 0;
	kshim_host_free(page);
	return (int32_t)got;
}

int32_t kshim_proc_read(const char *path, char *out, size_t cap)
{
	struct proc_dir_entry *e = kshim_proc_find(path);
	struct kshim_proc_inode pi;
	struct file f;
	size_t got = 0;
	int rc, rounds;
	/* Checked before the buffer is touched, since even the empty string needs one byte. */
	if (!cap)
		return -EINVAL;
	out[0] = 0;
	if (!e)
		return -ENOENT;
	if (e->is_dir)
		return -EISDIR;
	/* A read_proc callback takes precedence over file operations. */
	if (e->read_proc)
		return kshim_proc_read_proc(e, out, cap);
	if (!e->proc_fops || !e->proc_fops->read)
		return -EIO;
	memset(&pi, 0, sizeof(pi));
	memset(&f, 0, sizeof(f));
	pi.pde = e;
	pi.inode.i_private = e->data;
	f.f_op = e->proc_fops;
	f.f_inode = &pi.inode;
	if (e->proc_fops->open) {
		rc = e->proc_fops->open(&pi.inode, &f);
		/* A failed open is not followed by release, as with a real file. */
		if (rc)
			return rc;
	}
	for (rounds = 0; rounds < 4096 && got + 1 < cap; rounds++) {
		/* f_pos is carried from round to round, so the handler can tell where to go on and return
		   0 at the end. */
		ssize_t n = e->proc_fops->read(&f, out + got, cap - 1 - got, &f.f_pos);
		if (n < 0) {
			/* An error discards the text of earlier rounds: the terminator below then leaves an
			   empty string. */
			got = 0;
			rc = (int)n;
			goto done;
		}
		if (!n)
			break;
		got += (size_t)n;
	}
	rc = (int32_t)got;
done:
	out[got] = 0;
	if (e->proc_fops->release)
		e->proc_fops->release(&pi.inode, &f);
	return rc;
}

/* Passes the whole text, without its terminator, in a single call and returns what the handler
   returned. A short count is not followed by another write. */
int32_t kshim_proc_write(const char *path, const char *text)
{
	struct proc_dir_entry *e = kshim_proc_find(path);
	struct kshim_proc_inode pi;
	struct file f;
	ssize_t n;
	if (!e)
		return -ENOENT;
	if (e->is_dir)
		return -EISDIR;
	memset(&pi, 0, sizeof(pi));
	memset(&f, 0, sizeof(f));
	pi.pde = e;
	pi.inode.i_private = e->data;
	f.f_inode = &pi.inode;
	if (e->write_proc)
		return e->write_proc(&f, text, (unsigned long)strlen(text), e->data);
	if (!e->proc_fops || !e->proc_fops->write)
		return -EIO;
	f.f_op = e->proc_fops;
	if (e->proc_fops->open) {
		int rc = e->proc_fops->open(&pi.inode, &f);
		if (rc)
			return rc;
	}
	n = e->proc_fops->write(&f, text, strlen(text), &f.f_pos);
	if (e->proc_fops->release)
		e->proc_fops->release(&pi.inode, &f);
	return (int32_t)n;
}
