/*
 * Turns one received FFT payload into power indices from 0 to 63 and books them per short-term
 * bin. process_fft_sample parses the payload, finds its scan channel, works out a reference level
 * and fills the instant, latest, histogram and max-hold arrays of the context.
 * observe_st_noise_floor later reads those histograms and adds one level per bin to running sums.
 * The channel tables and arrays must be set up before either runs.
 */
#include "scan_sample.h"

#include <string.h>

#include "scan_be.h"

// 20 log10(v) to the nearest integer; dB(0) = 0.
const uint8_t scan_db_table[256] = {
    0, 0, 6, 10, 12, 14, 16, 17, 18, 19, 20, 21, 22, 22, 23, 24,
    24, 25, 25, 26, 26, 26, 27, 27, 28, 28, 28, 29, 29, 29, 30, 30,
    30, 30, 31, 31, 31, 31, 32, 32, 32, 32, 32, 33, 33, 33, 33, 33,
    34, 34, 34, 34, 34, 34, 35, 35, 35, 35, 35, 35, 36, 36, 36, 36,
    36, 36, 36, 37, 37, 37, 37, 37, 37, 37, 37, 38, 38, 38, 38, 38,
    38, 38, 38, 38, 38, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 40,
    40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 41, 41, 41, 41, 41, 41,
    41, 41, 41, 41, 41, 41, 41, 42, 42, 42, 42, 42, 42, 42, 42, 42,
    42, 42, 42, 42, 42, 42, 43, 43, 43, 43, 43, 43, 43, 43, 43, 43,
    43, 43, 43, 43, 43, 43, 44, 44, 44, 44, 44, 44, 44, 44, 44, 44,
    44, 44, 44, 44, 44, 44, 44, 44, 45, 45, 45, 45, 45, 45, 45, 45,
    45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 46, 46, 46,
    46, 46, 46, 46, 46, 46, 46, 46, 46, 46, 46, 46, 46, 46, 46, 46,
    46, 46, 46, 46, 47, 47, 47, 47, 47, 47, 47, 47, 47, 47, 47, 47,
    47, 47, 47, 47, 47, 47, 47, 47, 47, 47, 47, 47, 47, 47, 48, 48,
    48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48,
};

// Zero counts as 1, so the sum over 56 silent bins is 56 and not 0.
uint32_t scan_sq(uint8_t v) {
    return v ? (uint32_t)v * v : 1u;
}

// bins points into the payload instead of at a copy, so the payload must outlive the sample. The
// fields are filled even when the result is 0.
int scan_sample_parse(const uint8_t* payload, struct scan_sample* s) {
    s->signature = scan_get_be(payload + SCAN_OFF_SIGNATURE, 4);
    s->chan_mhz = (uint16_t)scan_get_be(payload + SCAN_OFF_CHAN, 2);
    s->ref_adjust = (int8_t)payload[SCAN_OFF_REF_ADJUST];
    s->bin_count = (uint16_t)scan_get_be(payload + SCAN_OFF_BIN_COUNT, 2);
    s->ref_base = (int16_t)scan_get_be(payload + SCAN_OFF_REF_BASE, 2);
    s->bins = payload + SCAN_OFF_BINS;
    return s->signature == SCAN_SIGNATURE;
}

// The binary search needs scan_list in ascending order; the range test before it relies on the
// same order.
int scan_scan_index(const struct spectral_context* ctx, uint32_t mhz) {
    int n = ctx->scan_count;
    if (n == 0 || !ctx->scan_list)
        return -1;
    if (mhz == ctx->scan_list[0])
        return 0;
    if (mhz == ctx->scan_list[n - 1])
        return n - 1;
    if (mhz < ctx->scan_list[0] || mhz > ctx->scan_list[n - 1])
        return -1;
    int lo = 0, hi = n - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        if (ctx->scan_list[mid] == mhz)
            return mid;
        if (ctx->scan_list[mid] < mhz)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

// One index step is 2 dB: r = -100 and magnitude 10 (20 dB) give 45 / 2 = 22. The clamp keeps the
// result usable as a histogram level.
static int scan_power_index(int32_t r, uint8_t magnitude) {
    int32_t v = (r + scan_db_table[magnitude] + 125) / 2;
    if (v < 0)
        v = 0;
    if (v > 63)
        v = 63;
    return (int)v;
}

int process_fft_sample(struct spectral_context* ctx, const uint8_t* payload) {
    if (!ctx || !payload)
        return 0;
    struct scan_sample s;
    scan_sample_parse(payload, &s);
    int ch = scan_scan_index(ctx, s.chan_mhz);
    if (ch < 0)
        return 0;
    // Frames of a channel alternate between half 0 and half 1; half 0 fills rows 0 to 3 of
    // instant_power and half 1 rows 4 to 7.
    uint8_t half = (uint8_t)(ctx->scan_frame[ch] + 1);
    if (half >= 2)
        half = 0;
    ctx->scan_frame[ch] = half;

    int32_t e = 0;
    // e is 10 log10 of the sum of squares, rounded down to a whole ten: 56 bins of magnitude 10
    // sum to 5600, which passes the 1000 step and gives 30. For other bin counts it stays 0.
    if (s.bin_count == 56) {
        uint32_t sum = 0;
        for (int i = 0; i < 56; i++)
            sum += scan_sq(s.bins[i]);
        static const uint32_t steps[] = {1000000000u, 100000000u, 10000000u, 1000000u, 100000u,
                                         10000u, 1000u, 100u, 10u};
        for (int k = 0; k < 9; k++)
            if (sum >= steps[k]) {
                e = 90 - 10 * k;
                break;
            }
    }
    const int32_t r = (int32_t)s.ref_base + s.ref_adjust - e + ctx->power_offset;

    // The tones sit centred in the FFT: 128 bins with 112 tones give the window 8 to 120.
    const int32_t tones = ctx->scan_tones[ch];
    int32_t t = ((int32_t)ctx->fft_bins - tones) / 2;
    const int32_t end = t + tones;
    // Each bin takes the FFT bins of its own tones: the window starts at
    // the channel's first tone, its first bin may start later.
    t += ctx->scan_bin_shift[ch];
    uint32_t j = ctx->scan_first_bin[ch];
    const uint32_t n = ctx->st_count;
    // The channel's own bins only: a partial last group of the window
    // would be the next channel's first bin.
    const uint32_t own_end = ctx->scan_end_bin[ch] < n ? ctx->scan_end_bin[ch] : n;
    while (t < end && j < own_end) {
        uint32_t sum = 0;
        for (int k = 0; k < 4; k++) {
            int32_t bi = t + k;
            // Bins outside the received payload read as 0.
            uint8_t b = (bi >= 0 && bi < SCAN_MAX_BINS) ? s.bins[bi] : 0;
            ctx->instant_power[(size_t)(4 * half + k) * n + j] = (uint8_t)scan_power_index(r, b);
            sum += b;
        }
        const int p = scan_power_index(r, (uint8_t)(sum / 4));
        ctx->latest_power[j] = (uint8_t)p;
        uint16_t* hist = ctx->powr_hist + (size_t)j * SCAND_HIST_LEVELS;
        ctx->total_samps[j]++;
        hist[p]++;
        // Halving all levels makes older samples fade. The total is recounted because odd counts
        // lose their remainder, and it must stay equal to the histogram's sum.
        if (ctx->total_samps[j] > 1024) {
            uint32_t total = 0;
            for (int l = 0; l < SCAND_HIST_LEVELS; l++) {
                hist[l] >>= 1;
                total += hist[l];
            }
            ctx->total_samps[j] = (uint16_t)total;
        }
        // After a clear the hold is 0, so a bin that has only seen index 0 stays unset and is left
        // out of the medium-term average.
        if (ctx->max_hold[j] < p) {
            ctx->max_hold[j] = (uint16_t)p;
            ctx->max_hold_set[j] = 1;
        }
        t += 4;
        j++;
    }
    return 1;
}

// Finds the level that more than 20% of the samples reach: with 100 samples, the first level from
// the top where the run hits 21. A bin without samples adds level 0 but still counts as an
// observation.
void observe_st_noise_floor(struct spectral_context* ctx) {
    for (uint32_t j = 0; j < ctx->st_count; j++) {
        ctx->st_amb_nz_floor_samps[j]++;
        const uint64_t q = (uint64_t)ctx->total_samps[j] * 20 / 100;
        const uint16_t* hist = ctx->powr_hist + (size_t)j * SCAND_HIST_LEVELS;
        uint64_t run = 0;
        int level = 0;
        for (int l = 63; l >= 1; l--) {
            run += hist[l];
            if (run > q) {
                level = l;
                break;
            }
        }
        ctx->st_amb_nz_floor[j] += (uint32_t)level;
    }
}
