// QBP double: a double in three 16-bit words, made by truncation.
#include "qposlib.h"

#include <cmath>

int16_t QPOSLIB_DBL_dbl2qbp(uint16_t* out, double value) {
    if (!out)
        return 0;
    out[0] = out[1] = out[2] = 0;
    if (!std::isfinite(value) || value == 0.0)
        return 0;
    int e = 0;
    std::frexp(value, &e);
    // value * 2^(31 - e) lies in (-2^31, -2^30] or [2^30, 2^31): exact and in range.
    int32_t mant = (int32_t)std::ldexp(value, 31 - e);
    uint32_t u = (uint32_t)mant;
    out[0] = (uint16_t)(u & 0xFFFFu);
    out[1] = (uint16_t)(u >> 16);
    out[2] = (uint16_t)(int16_t)e;
    return (int16_t)e;
}

double QPOSLIB_DBL_qbp2dbl(const uint16_t* in) {
    if (!in)
        return 0.0;
    int32_t mant = (int32_t)(((uint32_t)in[1] << 16) | in[0]);
    if (mant == 0)
        return 0.0;
    return std::ldexp((double)mant, (int)(int16_t)in[2] - 31);
}
