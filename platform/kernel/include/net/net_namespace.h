/*
 * Declares a network namespace reduced to its proc directory, plus init_net.
 */
#ifndef _NET_NET_NAMESPACE_H
#define _NET_NET_NAMESPACE_H
struct proc_dir_entry;
struct net {
	struct proc_dir_entry *proc_net;
};
extern struct net init_net;
#endif
