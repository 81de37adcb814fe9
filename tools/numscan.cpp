/*
 * Turns the decimal number at the start of a text into a 32-bit value: scan_magnitude finds the
 * sign and the digits, and the two public functions then clamp or negate the magnitude for their
 * own type.
 */
#include "numscan.h"

#include <ctype.h>

// Sign and magnitude (capped just above 2^32) of the number at s.
static int scan_magnitude(const char* s, int* negative, uint64_t* mag) {
    int i = 0;
    while (isspace((unsigned char)s[i]))
        i++;
    *negative = 0;
    if (s[i] == '+' || s[i] == '-') {
        *negative = s[i] == '-';
        i++;
    }
    if (!isdigit((unsigned char)s[i]))
        return 0;
    uint64_t v = 0;
    while (isdigit((unsigned char)s[i])) {
        // Once v passes 2^32 - 1 it stops growing, so it cannot overflow 64 bits, yet later digits
        // still count as used.
        if (v <= 0xFFFFFFFFull)
            v = v * 10 + (uint64_t)(s[i] - '0');
        i++;
    }
    *mag = v;
    return i;
}

int scan_i32(const char* s, int32_t* out) {
    int negative;
    uint64_t mag;
    int n = scan_magnitude(s, &negative, &mag);
    if (n == 0)
        return 0;
    if (negative)
        *out = mag >= 0x80000000ull ? INT32_MIN : -(int32_t)mag;
    else
        *out = mag > 0x7FFFFFFFull ? INT32_MAX : (int32_t)mag;
    return n;
}

int scan_u32(const char* s, uint32_t* out) {
    int negative;
    uint64_t mag;
    int n = scan_magnitude(s, &negative, &mag);
    if (n == 0)
        return 0;
    if (mag > 0xFFFFFFFFull)
        *out = 0xFFFFFFFFu;
    else if (negative)
        *out = (uint32_t)(0u - (uint32_t)mag);
    else
        *out = (uint32_t)mag;
    return n;
}
