// Assistance frames for the tests of a reference location.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

// A measurement request frame carrying a reference location of shape 9 at
// the given position, uncertainty code k (semi-major and semi-minor).
inline std::vector<uint8_t> location_frame(double latDeg, double lonDeg, uint8_t k, uint16_t alt = 0) {
    uint8_t p[15] = {};
    p[0] = 0x50;   // request type 1, reference location follows
    p[1] = 0x90;   // shape 9
    const uint32_t n = (uint32_t)(std::fabs(latDeg) / 90.0 * 8388608.0);
    const int32_t lon = (int32_t)(lonDeg / 360.0 * 16777216.0);
    p[2] = (uint8_t)((latDeg < 0 ? 0x80 : 0) | ((n >> 16) & 0x7F));
    p[3] = (uint8_t)(n >> 8);
    p[4] = (uint8_t)n;
    p[5] = (uint8_t)(lon >> 16);
    p[6] = (uint8_t)(lon >> 8);
    p[7] = (uint8_t)lon;
    p[8] = (uint8_t)((alt >> 8) & 0x7F);
    p[9] = (uint8_t)alt;
    p[10] = k & 0x7F;
    p[11] = k & 0x7F;
    p[14] = 100;
    std::vector<uint8_t> f = {'#', '!', 'G', 'S', 'M', 'A', 4, 0, 15};
    f.insert(f.end(), p, p + 15);
    f.push_back('*');
    uint8_t sum = 0;
    for (uint8_t b : f)
        sum = (uint8_t)(sum + b);
    f.push_back(sum);
    f.push_back('\r');
    return f;
}
