// Double to integer conversions that are defined for every input: NaN
// gives 0 and values outside the target range clamp to its ends.
#pragma once
#include <cstdint>

static inline int32_t KRN_ClampI32(double v) {
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return (int32_t)(-2147483647 - 1);
    return (int32_t)v;
}

static inline uint32_t KRN_ClampU32(double v) {
    if (!(v == v) || v <= 0.0)
        return 0u;
    if (v >= 4294967295.0)
        return 4294967295u;
    return (uint32_t)v;
}

// The same for 16-bit targets.
static inline int16_t KRN_ClampI16(double v) {
    if (!(v == v))
        return 0;
    if (v >= 32767.0)
        return 32767;
    if (v <= -32768.0)
        return -32768;
    return (int16_t)v;
}

static inline uint16_t KRN_ClampU16(double v) {
    if (!(v == v) || v <= 0.0)
        return 0u;
    if (v >= 65535.0)
        return 65535u;
    return (uint16_t)v;
}

static inline int64_t KRN_ClampI64(double v) {
    if (!(v == v))
        return 0;
    if (v >= 9.2e18)
        return (int64_t)9200000000000000000LL;
    if (v <= -9.2e18)
        return -(int64_t)9200000000000000000LL;
    return (int64_t)v;
}
