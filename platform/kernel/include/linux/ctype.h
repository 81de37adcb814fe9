/* Character classes of the kernel (ASCII only, independent of locale). */
#ifndef _LINUX_CTYPE_H
#define _LINUX_CTYPE_H
static inline int kshim_isspace(int c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
static inline int kshim_isdigit(int c) { return c >= '0' && c <= '9'; }
static inline int kshim_isxdigit(int c)
{
	return kshim_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
/* The cast reduces the argument to 0..255, so a signed char of -23 is tested as 233, which lies
   outside ASCII and matches no class. */
#define isspace(c)	kshim_isspace((unsigned char)(c))
#define isdigit(c)	kshim_isdigit((unsigned char)(c))
#define isxdigit(c)	kshim_isxdigit((unsigned char)(c))
#endif
