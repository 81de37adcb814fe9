/* Module declarations; the module's own init and exit become
 * init_module and cleanup_module, as in a loadable module. */
#ifndef _LINUX_MODULE_H
#define _LINUX_MODULE_H

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/init.h>

struct module {
	const char *name;
	int refs;		/* open files and other holders */
	int unloading;		/* taken for unloading: no new reference */
};

/* The module being built (one per image in the stand-in). */
extern struct module __this_module;
#define THIS_MODULE (&__this_module)

int try_module_get(struct module *module);
void module_put(struct module *module);
unsigned int module_refcount(struct module *module);

#define KSHIM_MODULE_INFO(tag, text) \
	static const char __attribute__((unused)) kshim_modinfo_##tag[] = text
#define MODULE_LICENSE(t)	KSHIM_MODULE_INFO(license, t)
#define MODULE_AUTHOR(t)	KSHIM_MODULE_INFO(author, t)
#define MODULE_DESCRIPTION(t)	KSHIM_MODULE_INFO(description, t)
#define MODULE_VERSION(t)	KSHIM_MODULE_INFO(version, t)
#define EXPORT_SYMBOL(s)	extern __typeof__(s) s
#define EXPORT_SYMBOL_GPL(s)	extern __typeof__(s) s
#define module_param(name, type, perm) \
	extern __typeof__(name) name

#endif
