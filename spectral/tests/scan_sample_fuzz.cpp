// Fuzz target: any datagram payload against three grids (5 GHz HT20,
// HT40, 2.4 GHz). The first input byte picks the grid; the rest is the
// payload, zero-filled to 196 bytes as the receive buffer is.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "scan_grid.h"
#include "scan_sample.h"

struct spectral_context scand_ctx;
static struct spectral_context grids[3];

static void make(struct spectral_context* c, const char* mode, const char* text, int band5,
                 int lo, int hi) {
    c->band_5ghz = band5;
    c->min_band = lo;
    c->max_band = hi;
    c->power_offset = 5;
    FILE* f = fmemopen((void*)text, strlen(text), "r");
    sng_build(c, mode, f);
    fclose(f);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int ready;
    if (!ready) {
        make(&grids[0], "11NAHT20",
             "36 5180 20 N 20 23.0 1 x\n40 5200 20 N 20 23.0 1 x\n44 5220 20 N 20 23.0 1 x\n", 1,
             5100, 5900);
        make(&grids[1], "11NAHT40PLUS", "38 5190 40 N 40 23.0 2 x\n60 5300 20 N 20 23.0 1 x\n", 1,
             5100, 5900);
        make(&grids[2], "11NGHT20", "1 2412 20 N 20 20.0 1 x\n2 2417 20 N 20 20.0 1 x\n", 0, 2400,
             2485);
        ready = 1;
    }
    if (size < 1)
        return 0;
    struct spectral_context* c = &grids[data[0] % 3];
    uint8_t payload[SCAND_PAYLOAD] = {};
    size_t n = size - 1 < sizeof payload ? size - 1 : sizeof payload;
    memcpy(payload, data + 1, n);
    struct scan_sample s;
    scan_sample_parse(payload, &s);
    process_fft_sample(c, payload);
    observe_st_noise_floor(c);
    return 0;
}
