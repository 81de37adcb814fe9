/* The stand-in's use of the C library, kept apart from the kernel headers. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void *kshim_host_calloc(size_t size);
void *kshim_host_page_alloc(size_t size);
void kshim_host_free(void *p);
void kshim_host_echo(const char *text);

void *kshim_host_calloc(size_t size)
{
	return calloc(1, size ? size : 1);
}

void *kshim_host_page_alloc(size_t size)
{
	size_t rounded = (size + 4095u) & ~(size_t)4095u;
	void *p = aligned_alloc(4096, rounded ? rounded : 4096);
	return p;
}

void kshim_host_free(void *p)
{
	free(p);
}

/* KSHIM_PRINTK=1 in the environment echoes printk to stderr. */
void kshim_host_echo(const char *text)
{
	static int echo = -1;
	if (echo < 0) {
		const char *e = getenv("KSHIM_PRINTK");
		echo = e && strcmp(e, "1") == 0;
	}
	if (echo)
		fputs(text, stderr);
}
