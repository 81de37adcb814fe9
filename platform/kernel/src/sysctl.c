/* Sysctl registry, the integer-vector and string handlers, and the test
 * access by path ("dev/signal-leds/timer"). */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/ctype.h>
#include <linux/sysctl.h>
#include <linux/uaccess.h>
#include "kshim_internal.h"
#include "../kshim/kshim.h"

/* Stores registered tables in a list, finds entries in them by path, and runs their handlers the
   way a read or write of the proc file would. A lookup returns both the entry and its header,
   because kshim_call_handler must mark the header as used while the handler runs.
   unregister_sysctl_table relies on that mark: on the side context it gives up the turn until the
   last handler has returned, and kshim_call_handler then resumes it. The integer and string
   handlers reach the caller's buffer through the user-copy functions, so injected faults hit them
   too. */
#define KSHIM_SYSCTL_DEPTH 8
#define KSHIM_INT_TOKEN 22

/* Registered tables in registration order, as many as are made. A table
 * being unregistered is no longer found; its unregistration waits for the
 * handlers still running in it (used). */
struct ctl_table_header {
	/* Borrowed from the caller, and must stay valid until the table is unregistered. */
	struct ctl_table *table;
	struct ctl_table_header *next;
	int used;
	int unregistering;
};

static struct ctl_table_header *kshim_headers;
static void (*kshim_register_hook)(void *);
static void *kshim_register_hook_arg;
/* Set while the hook runs, so that a table registered by the hook does not call it again. */
static int kshim_in_register_hook;

void kshim_set_sysctl_register_hook(void (*hook)(void *arg), void *arg)
{
	kshim_register_hook = hook;
	kshim_register_hook_arg = arg;
}

void kshim_sysctl_reset(void)
{
	kshim_register_hook = NULL;
	kshim_register_hook_arg = NULL;
	kshim_in_register_hook = 0;
	while (kshim_headers) {
		struct ctl_table_header *h = kshim_headers;
		kshim_headers = h->next;
		/* Only the headers are freed; the tables belong to whoever registered them. */
		kshim_free(h);
	}
}

uint32_t kshim_sysctl_tables(void)
{
	u32 n = 0;
	struct ctl_table_header *h;
	for (h = kshim_headers; h; h = h->next)
		n++;
	return n;
}

/* Splits "a/b/c" into at most KSHIM_SYSCTL_DEPTH parts of buf. */
static int kshim_split(const char *path, char *buf, size_t cap, char **parts)
{
	/* The parts point into buf, which must live as long as they are used. "dev/kt/vec" gives 3, a
	   path of slashes only gives 0, and a path too long or with more than 8 parts gives -1. */
	int n = 0;
	char *p;
	if (strlen(path) >= cap)
		return -1;
	strcpy(buf, path);
	p = buf;
	while (*p) {
		while (*p == '/')
			p++;
		if (!*p)
			break;
		if (n == KSHIM_SYSCTL_DEPTH)
			return -1;
		parts[n++] = p;
		while (*p && *p != '/')
			p++;
		if (*p)
			*p++ = 0;
	}
	return n;
}

/* Descends one array per path part; each array ends at an entry without a procname. The last part
   may name a directory or a leaf. A leaf in the middle has no child, so the loop stops and the
   result is NULL. */
static struct ctl_table *kshim_walk(struct ctl_table *level, char **parts, int n)
{
	int i;
	for (i = 0; i < n && level; i++) {
		struct ctl_table *t, *found = NULL;
		for (t = level; t->procname; t++) {
			if (strcmp(t->procname, parts[i]) == 0) {
				found = t;
				break;
			}
		}
		if (!found)
			return NULL;
		if (i == n - 1)
			return found;
		level = found->child;
	}
	return NULL;
}

static struct ctl_table *kshim_find_in(const char *path, struct ctl_table_header **in)
{
	char buf[256];
	char *parts[KSHIM_SYSCTL_DEPTH];
	int n = kshim_split(path, buf, sizeof(buf), parts);
	struct ctl_table_header *h;
	if (n <= 0)
		return NULL;
	/* Several tables may each hold part of the same directory, so each is walked with the full
	   path until one has it. The earliest registered match wins. */
	for (h = kshim_headers; h; h = h->next) {
		struct ctl_table *t;
		if (h->unregistering)
			continue;
		t = kshim_walk(h->table, parts, n);
		if (t) {
			if (in)
				*in = h;
			return t;
		}
	}
	return NULL;
}

static struct ctl_table *kshim_find(const char *path)
{
	return kshim_find_in(path, NULL);
}

/* A leaf already registered under the same path makes the table fail. */
static int kshim_check(struct ctl_table *table, struct ctl_table *parent,
		       char *path, size_t len, size_t cap)
{
	struct ctl_table *t;
	for (t = table; t->procname; t++) {
		size_t n = strlen(t->procname);
		/* Counts a slash and the terminator besides the name. The slash is counted at the top
		   level too, where none is written. */
		if (len + n + 2 > cap)
			return -EINVAL;
		if (len)
			path[len] = '/';
		memcpy(path + len + (len ? 1 : 0), t->procname, n + 1);
		if (t->child) {
			int rc;
			if (t->mode & 0222) {
				printk(KERN_ERR "sysctl table check failed: %s writable directory\n", path);
				return -EINVAL;
			}
			/* The child's path starts after what is now in the buffer: "dev" has length 3, and
			   "kt" below it makes 3 + 2 + 1 = 6 for "dev/kt". */
			rc = kshim_check(t->child, t, path, len + n + (len ? 1 : 0), cap);
			if (rc)
				return rc;
		} else if (kshim_find(path)) {
			printk(KERN_ERR "sysctl table check failed: %s Sysctl already exists\n", path);
			return -EEXIST;
		}
		/* Cuts the path back to the parent's before the next sibling is appended. */
		path[len] = 0;
	}
	(void)parent;
	return 0;
}

static void kshim_set_parents(struct ctl_table *table, struct ctl_table *parent)
{
	struct ctl_table *t;
	for (t = table; t->procname; t++) {
		t->parent = parent;
		if (t->child)
			kshim_set_parents(t->child, t);
	}
}

struct ctl_table_header *register_sysctl_table(struct ctl_table *table)
{
	char path[256] = "";
	struct ctl_table_header *h, **tail;
	if (!table)
		return NULL;
	/* Done before anything is allocated or changed, so a refused table keeps its parent pointers
	   and no header is left over. */
	if (kshim_check(table, NULL, path, 0, sizeof(path)))
		return NULL;
	h = kshim_alloc(sizeof(*h));
	if (!h)
		return NULL;
	h->table = table;
	h->next = NULL;
	h->used = 0;
	h->unregistering = 0;
	kshim_set_parents(table, NULL);
	for (tail = &kshim_headers; *tail; tail = &(*tail)->next)
		;
	*tail = h;
	/* The table is already linked here, so the hook can read and write its entries before the
	   registering code has received the header. */
	if (kshim_register_hook && !kshim_in_register_hook) {
		kshim_in_register_hook = 1;
		kshim_register_hook(kshim_register_hook_arg);
		kshim_in_register_hook = 0;
	}
	return h;
}

/* Waits, as a kernel does, until no handler runs in the table any more:
 * the unloading task sleeps here while the one in the handler goes on. */
void unregister_sysctl_table(struct ctl_table_header *header)
{
	struct ctl_table_header **link;
	for (link = &kshim_headers; *link && *link != header; link = &(*link)->next)
		;
	/* The header is dereferenced only once it was found in the list, so an unknown or already
	   freed pointer is reported without being read. */
	if (!*link || header->unregistering) {
		kshim_bug(__FILE__, __LINE__, "unregister_sysctl_table of a table not registered");
		return;
	}
	/* Set before the wait, so that no new lookup can enter the table while the running handlers
	   finish. */
	header->unregistering = 1;
	while (header->used) {
		/* Only the side context can give way. On the caller's own context the handler is further
		   up the same stack and could never finish while this waits. */
		if (!kshim_host_in_side()) {
			kshim_bug(__FILE__, __LINE__,
				  "unregister_sysctl_table waits for a handler of its own task");
			break;
		}
		kshim_host_side_wait();
	}
	/* Searched again, because tables may have come or gone during the wait and the earlier link
	   may belong to a freed header. */
	for (link = &kshim_headers; *link != header; link = &(*link)->next)
		;
	*link = header->next;
	kshim_free(header);
}

/* A handler call as the proc file's read or write makes it: the table is
 * in use meanwhile. Returns 1 when the table went away at its end (an
 * unregistration waited for it). */
static int kshim_call_handler(struct ctl_table_header *h, struct ctl_table *t, int write,
			      void __user *buf, size_t *lenp, loff_t *ppos, int *rc)
{
	h->used++;
	*rc = t->proc_handler(t, write, buf, lenp, ppos);
	h->used--;
	/* Only the outermost call finishes the unregistration. The resumed side context frees the
	   header, so after a return of 1 the caller must touch neither h nor t. */
	if (!h->used && h->unregistering) {
		kshim_host_side_resume();
		return 1;
	}
	return 0;
}

/* ---- integer vectors ------------------------------------------------------ */

static int kshim_do_intvec(struct ctl_table *table, int write, void __user *buffer,
			   size_t *lenp, loff_t *ppos, const int *minv, const int *maxv)
{
	int *vals = table->data;
	size_t nvals, i, left = *lenp;
	char __user *s = buffer;
	/* Still set at the end of a write when no value was stored, which makes it -EINVAL; in a read
	   it suppresses the tab before the first number. */
	int first = 1;

	/* A read at a position other than 0 is the end of the file, since the first read delivers all
	   values at once. An empty write succeeds and changes nothing. */
	if (!table->data || table->maxlen <= 0 || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	/* maxlen is in bytes: 12 allows three ints, and further words of a write are not taken. */
	nvals = (size_t)table->maxlen / sizeof(int);

	for (i = 0; i < nvals; i++) {
		if (write) {
			char tok[KSHIM_INT_TOKEN + 1];
			size_t tl = 0;
			char *p, *end;
			int neg = 0;
			u32 mag, v;
			char c = 0;

			while (left) {
				if (get_user(c, s))
					return -EFAULT;
				if (!isspace(c))
					break;
				left--;
				s++;
			}
			if (!left)
				break;
			while (tl < left && tl < KSHIM_INT_TOKEN) {
				if (get_user(c, s + tl))
					return -EFAULT;
				if (isspace(c) || c == 0)
					break;
				tok[tl++] = c;
			}
			tok[tl] = 0;
			/* A full token is accepted only if the number ends right there. With 26 digits the
			   23rd is still a digit, so the word is refused rather than cut. */
			if (tl == KSHIM_INT_TOKEN && tl < left) {
				if (get_user(c, s + tl))
					return -EFAULT;
				if (!isspace(c) && c != 0)
					break;		/* a number too long to be one */
			}
			p = tok;
			/* A lone "-" keeps its sign in place and then fails the digit test. */
			if (*p == '-' && tl > 1) {
				neg = 1;
				p++;
			}
			if (!isdigit(*p))
				break;
			/* Base 0 accepts 0x10 as 16 and 010 as 8. The cast keeps the low 32 bits, so
			   4294967295 is stored as -1. */
			mag = (u32)simple_strtoul(p, &end, 0);
			if (*end)
				break;
			v = neg ? 0u - mag : mag;
			/* The range applies to the signed result, and the same two limits hold for each slot
			   of the vector. */
			if ((minv && (int)v < *minv) || (maxv && (int)v > *maxv))
				break;
			/* Stored at once, so a bad word later leaves the earlier values changed: "1 x" stores
			   1 and reports 2 bytes taken. */
			vals[i] = (int)v;
			first = 0;
			s += tl;
			left -= tl;
		} else {
			char out[24];
			size_t n;
			snprintf(out, sizeof(out), "%s%d", first ? "" : "\t", vals[i]);
			first = 0;
			n = strlen(out);
			/* A number may be cut in the middle. With room for 3 bytes, the values -3 and 0 come
			   out as "-3" and the tab. */
			if (n > left)
				n = left;
			if (copy_to_user(s, out, n))
				return -EFAULT;
			s += n;
			left -= n;
			if (!left)
				break;
		}
	}

	if (!write && !first && left) {
		if (put_user('\n', s))
			return -EFAULT;
		left--;
		s++;
	}
	if (write) {
		/* Takes the white space after the last value, so "1 2 3" with a newline counts as 6 bytes. */
		while (left) {
			char c;
			if (get_user(c, s))
				return -EFAULT;
			if (!isspace(c))
				break;
			left--;
			s++;
		}
		if (first)
			return -EINVAL;
	}
	*lenp -= left;
	*ppos += (loff_t)*lenp;
	return 0;
}

int proc_dointvec(struct ctl_table *table, int write,
		  void __user *buffer, size_t *lenp, loff_t *ppos)
{
	return kshim_do_intvec(table, write, buffer, lenp, ppos, NULL, NULL);
}

int proc_dointvec_minmax(struct ctl_table *table, int write,
			 void __user *buffer, size_t *lenp, loff_t *ppos)
{
	/* A limit left NULL in the table is not checked. */
	return kshim_do_intvec(table, write, buffer, lenp, ppos,
			       table->extra1, table->extra2);
}

/* ---- strings ------------------------------------------------------------------ */

int proc_dostring(struct ctl_table *table, int write,
		  void __user *buffer, size_t *lenp, loff_t *ppos)
{
	char *data = table->data;
	size_t len, maxlen;

	if (!data || table->maxlen <= 0 || !*lenp) {
		*lenp = 0;
		return 0;
	}
	maxlen = (size_t)table->maxlen;
	if (write) {
		const char __user *p = buffer;
		len = 0;
		while (len < *lenp) {
			char c;
			if (get_user(c, p))
				return -EFAULT;
			if (c == 0 || c == '\n')
				break;
			len++;
			p++;
		}
		/* The excess is dropped silently: with maxlen 8, "0123456789" is stored as "0123456", yet
		   the write reports all 10 bytes as taken. */
		if (len >= maxlen)
			len = maxlen - 1;
		if (copy_from_user(data, buffer, len))
			return -EFAULT;
		data[len] = 0;
		*ppos += (loff_t)*lenp;
	} else {
		len = strnlen(data, maxlen);
		/* The position passes the length only after the newline was delivered. If "abc" was read
		   into 3 bytes, the position is 3 and the next read still gives the newline. */
		if (*ppos > (loff_t)len) {
			*lenp = 0;
			return 0;
		}
		data += *ppos;
		len -= (size_t)*ppos;
		if (len > *lenp)
			len = *lenp;
		if (len && copy_to_user(buffer, data, len))
			return -EFAULT;
		if (len < *lenp) {
			if (put_user('\n', (char __user *)buffer + len))
				return -EFAULT;
			len++;
		}
		*lenp = len;
		*ppos += (loff_t)len;
	}
	return 0;
}

/* ---- test access ------------------------------------------------------------------ */

int kshim_sysctl_exists(const char *path)
{
	return kshim_find(path) != NULL;
}

int32_t kshim_sysctl_write(const char *path, const char *text)
{
	struct ctl_table_header *h = NULL;
	struct ctl_table *t = kshim_find_in(path, &h);
	size_t len = strlen(text);
	loff_t pos = 0;
	int rc;
	if (!t)
		return -ENOENT;
	if (t->child)
		return -EISDIR;
	if (!(t->mode & 0222))
		return -EPERM;
	if (!t->proc_handler)
		return -EINVAL;
	/* The return value can be ignored because neither h nor t is used afterwards. */
	kshim_call_handler(h, t, 1, (void __user *)text, &len, &pos, &rc);
	return rc < 0 ? rc : (int32_t)len;
}

int32_t kshim_sysctl_read(const char *path, char *out, size_t cap)
{
	struct ctl_table_header *h = NULL;
	struct ctl_table *t = kshim_find_in(path, &h);
	size_t got = 0;
	loff_t pos = 0;
	int rounds;
	if (!cap)
		return -EINVAL;
	out[0] = 0;
	if (!t)
		return -ENOENT;
	if (t->child)
		return -EISDIR;
	if (!(t->mode & 0444))
		return -EPERM;
	if (!t->proc_handler)
		return -EINVAL;
	for (rounds = 0; rounds < 1024 && got + 1 < cap; rounds++) {
		/* One byte is kept back for the terminator. */
		size_t len = cap - 1 - got;
		int rc, gone = kshim_call_handler(h, t, 0, out + got, &len, &pos, &rc);
		if (rc < 0) {
			out[got] = 0;
			return rc;
		}
		got += len;
		/* Stops when the handler reports the end, or when the table was unregistered during the
		   call and must not be used again. */
		if (!len || gone)
			break;
	}
	out[got] = 0;
	return (int32_t)got;
}
