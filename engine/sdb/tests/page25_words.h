// Page 25 of subframe 4 laid out as IS-GPS-200 gives it: data bit k (1 the
// first transmitted) of a word at bit 30 - k; word 3 data ID and SV ID 63,
// then the 4-bit fields of SV 1 to 4; words 4 to 7 six SVs each; word 8 SV
// 29 to 32, two reserved bits and the health of SV 25.
#pragma once
#include <cstdint>

struct Page25Words {
    uint32_t w[10] = {};
    void put(int word, int first_bit, int n, uint32_t v) {
        for (int i = 0; i < n; i++)
            if ((v >> (n - 1 - i)) & 1u)
                w[word - 1] |= 1u << (30 - (first_bit + i));
    }
    // fields[sv]: the 4-bit field of SV 1 to 32.
    explicit Page25Words(const uint8_t fields[33]) {
        put(3, 1, 2, 1);
        put(3, 3, 6, 63);
        for (int sv = 1; sv <= 4; sv++)
            put(3, 9 + 4 * (sv - 1), 4, fields[sv]);
        for (int sv = 5; sv <= 28; sv++)
            put(4 + (sv - 5) / 6, 1 + 4 * ((sv - 5) % 6), 4, fields[sv]);
        for (int sv = 29; sv <= 32; sv++)
            put(8, 1 + 4 * (sv - 29), 4, fields[sv]);
        put(8, 17, 2, 3);        // reserved
        put(8, 19, 6, 0x2A);     // SV 25 health
    }
};
