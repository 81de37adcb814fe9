// Root prefix for the fixed device paths the tools read. Tests point
// VORN_ROOT at a folder of their own; on the device it is unset.
#pragma once
#include <stddef.h>

// Reads VORN_ROOT once; later calls keep the first value.
void tools_root_init(void);
// Sets the prefix directly (null or "" for none).
void tools_root_set(const char* root);
// fixed under the prefix, in buf. Returns buf, or null when it does not fit.
const char* tools_path(const char* fixed, char* buf, size_t size);
