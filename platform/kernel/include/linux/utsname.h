/*
 * Declares the system's identity strings, each up to 64 characters plus terminator, and the
 * accessor for their shared copy.
 */
#ifndef _LINUX_UTSNAME_H
#define _LINUX_UTSNAME_H
#define __NEW_UTS_LEN 64
struct new_utsname {
	char sysname[__NEW_UTS_LEN + 1];
	char nodename[__NEW_UTS_LEN + 1];
	char release[__NEW_UTS_LEN + 1];
	char version[__NEW_UTS_LEN + 1];
	char machine[__NEW_UTS_LEN + 1];
	char domainname[__NEW_UTS_LEN + 1];
};
struct new_utsname *init_utsname(void);
#define utsname() init_utsname()
#endif
