/*
 * Exposes a module's own entry and exit functions under the symbols init_module and
 * cleanup_module.
 */
#ifndef _LINUX_INIT_H
#define _LINUX_INIT_H

#define __init
#define __exit
#define __initdata
#define __exitdata

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

/* The unused inline returns fn as an initcall_t, so the compiler checks its signature; the alias
   adds the second name. */
#define module_init(fn) \
	static inline initcall_t __attribute__((unused)) kshim_inittest(void) { return fn; } \
	int init_module(void) __attribute__((alias(#fn)))
#define module_exit(fn) \
	static inline exitcall_t __attribute__((unused)) kshim_exittest(void) { return fn; } \
	void cleanup_module(void) __attribute__((alias(#fn)))

#endif
