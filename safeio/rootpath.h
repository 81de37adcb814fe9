// Root prefix for the fixed device paths ("/proc/net/arp", "/tmp/lumatra/...")
// that the Lua module and the tools read. Tests point VORN_ROOT at a folder
// of their own; on the device it is unset.
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The longest root taken, and the line that says why a longer one is not.
#define VORN_ROOT_MAX 511
#define VORN_ROOT_TEXT_(n) #n
#define VORN_ROOT_TEXT(n) VORN_ROOT_TEXT_(n)
#define VORN_ROOT_REFUSED \
    "VORN_ROOT is longer than " VORN_ROOT_TEXT(VORN_ROOT_MAX) " characters: refused"

// Room for a fixed path of up to n characters under any root taken.
#define VORN_PATH_SIZE(n) (VORN_ROOT_MAX + (n) + 1)

// Reads VORN_ROOT once; later calls keep the first value. 0, or -1 when the
// root is longer than VORN_ROOT_MAX (then no path is given at all).
int vorn_root_init(void);
// Sets the prefix directly (null or "" for none): 0, or -1 as above.
int vorn_root_set(const char* root);
// fixed under the prefix, in buf. Returns buf, or null when it does not fit
// (or the root was refused).
const char* vorn_root_path(const char* fixed, char* buf, size_t size);

#ifdef __cplusplus
}
#endif
