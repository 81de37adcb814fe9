/* Sysctl tables in the 2.6.32 shape and the standard handlers. */
#ifndef _LINUX_SYSCTL_H
#define _LINUX_SYSCTL_H

#include <linux/types.h>
#include <linux/kernel.h>

#define CTL_UNNUMBERED	(-2)
#define CTL_KERN	1
#define CTL_VM		2
#define CTL_NET		3
#define CTL_FS		5
#define CTL_DEBUG	6
#define CTL_DEV		7

struct ctl_table;
struct ctl_table_header;

/* On entry *lenp is the size of the buffer; the handler sets it to the bytes it used and moves
   *ppos along. */
typedef int proc_handler(struct ctl_table *ctl, int write,
			 void __user *buffer, size_t *lenp, loff_t *ppos);
typedef int ctl_handler(struct ctl_table *table, void __user *oldval,
			size_t __user *oldlenp, void __user *newval, size_t newlen);

/* Tables are arrays ended by a zeroed entry. An entry with a child is a directory; otherwise data
   points to the value and maxlen gives its size in bytes, so an int array of four has maxlen 16. */
struct ctl_table {
	int ctl_name;
	const char *procname;
	void *data;
	int maxlen;
	mode_t mode;
	struct ctl_table *child;
	struct ctl_table *parent;	/* set at registration */
	proc_handler *proc_handler;
	ctl_handler *strategy;
	/* proc_dointvec_minmax takes extra1 as the lower and extra2 as the upper limit. */
	void *extra1;
	void *extra2;
};
typedef struct ctl_table ctl_table;

struct ctl_table_header *register_sysctl_table(struct ctl_table *table);
void unregister_sysctl_table(struct ctl_table_header *header);

int proc_dointvec(struct ctl_table *table, int write,
		  void __user *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_minmax(struct ctl_table *table, int write,
			 void __user *buffer, size_t *lenp, loff_t *ppos);
int proc_dostring(struct ctl_table *table, int write,
		  void __user *buffer, size_t *lenp, loff_t *ppos);

#endif
