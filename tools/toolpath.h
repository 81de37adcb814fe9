// Root prefix for the fixed device paths the tools read. Tests point
// VORN_ROOT at a folder of their own; on the device it is unset.
#pragma once
#include <stddef.h>

// The longest root taken.
#define TOOLS_ROOT_MAX 511

// Reads VORN_ROOT once; later calls keep the first value. 0, or -1 when the
// root is longer than TOOLS_ROOT_MAX (then no path is given at all).
int tools_root_init(void);
// Sets the prefix directly (null or "" for none): 0, or -1 as above.
int tools_root_set(const char* root);
// fixed under the prefix, in buf. Returns buf, or null when it does not fit
// (or the root was refused).
const char* tools_path(const char* fixed, char* buf, size_t size);
