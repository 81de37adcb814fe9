// Number scanning as the tools read one-value texts: like "%d" and "%lu"
// (leading white space, optional sign, decimal digits) but saturating at
// 32 bits, so the result is the same on 32- and 64-bit hosts.
#pragma once
#include <stdint.h>

// Both return the number of characters used (0 when no number was read).
int scan_i32(const char* s, int32_t* out);
// Out-of-range values give 0xFFFFFFFF; a leading '-' negates modulo 2^32.
int scan_u32(const char* s, uint32_t* out);
