// Big-endian fields of the daemon's byte images (sample payloads, the
// backup file, quillora summaries and station records): the low `bytes`
// (1 to 4) bytes of a value, most significant first.
#pragma once
#include <stdint.h>

// Writes v at p; returns the position after the field.
static inline uint8_t* scan_put_be(uint8_t* p, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) {
        p[i] = (uint8_t)v;
        v >>= 8;
    }
    return p + bytes;
}

static inline uint32_t scan_get_be(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++)
        v = (v << 8) | p[i];
    return v;
}
