/*
 * Drives all periodic statistics from the arrival of samples; there is no timer of its own here.
 * handle_sample compares the clock with the stored timestamps and runs the short-term, channel,
 * medium-term and long-term steps that are due, then polls the stations and books the sample. The
 * intervals start short and grow with each long-term update until they reach their maxima. A
 * change of operating channel clears the affected bins and starts the schedule again.
 */
#include "scan_stats.h"

#include <string.h>

#include "scan_grid.h"
#include "scan_sample.h"
#include "scan_summary.h"

// A clock that has stepped back also counts as due, so a timestamp in the future can't stall a
// step. With ref 100 and interval 10, both 110 and 99 are due.
static int scan_due(const struct timespec* now, const struct timespec* ref, uint32_t interval) {
    int64_t d = (int64_t)now->tv_sec - (int64_t)ref->tv_sec;
    return d < 0 || d >= (int64_t)interval;
}

// The MT interval no longer grows: at its maximum, or the LT interval at
// its own (-u below -n keeps the MT interval under its maximum for good).
static int scan_mt_settled(const struct spectral_context* ctx) {
    return ctx->mt_interval_s >= ctx->mt_max_s || ctx->lt_interval_s >= ctx->lt_max_s;
}

// Until the interval has settled the same ring row is rewritten; only then does each update take a
// new row. A point is the mean hold of its set bins: holds 30 and 40 with two unset bins give 35.
void update_medium_term_stats(struct spectral_context* ctx) {
    if (scan_mt_settled(ctx))
        ctx->medium_anze_idx = (uint8_t)(ctx->medium_anze_idx >= 23 ? 0 : ctx->medium_anze_idx + 1);
    uint8_t* row = ctx->medium_anze + (size_t)ctx->medium_anze_idx * ctx->lt_count;
    for (uint32_t i = 0; i < ctx->lt_count; i++) {
        uint32_t b = ctx->lt_first_bin[i];
        uint64_t hold = 0, set = 0;
        // A point covers up to four short-term bins; the second test cuts the group off at the end
        // of the grid.
        for (uint32_t k = b; k < b + 4 && k < ctx->st_count; k++) {
            hold += ctx->max_hold[k];
            set += ctx->max_hold_set[k];
        }
        row[i] = (uint8_t)(set ? hold / set : 0);
    }
    // Holds and flags are cleared together so that the next period starts from 0 and a flag never
    // refers to an old maximum.
    memset(ctx->max_hold, 0, sizeof(uint16_t) * ctx->st_count);
    memset(ctx->max_hold_set, 0, sizeof(uint16_t) * ctx->st_count);
}

void update_long_term_stats(struct spectral_context* ctx) {
    puts("LT stats update");
    // While the interval still grows, the current row is overwritten and the valid counts stand
    // still. At the maximum the ring moves on and each point gains one valid row, up to the ring's
    // size.
    if (ctx->lt_interval_s >= ctx->lt_max_s) {
        ctx->latest_anze_idx = (uint8_t)(ctx->latest_anze_idx >= 23 ? 0 : ctx->latest_anze_idx + 1);
        for (uint32_t i = 0; i < ctx->lt_count; i++)
            if (ctx->lt_valid_count[i] < SCAND_RING_ROWS)
                ctx->lt_valid_count[i]++;
    }
    uint8_t* row = ctx->latest_anze + (size_t)ctx->latest_anze_idx * ctx->lt_count;
    for (uint32_t i = 0; i < ctx->lt_count; i++) {
        uint32_t b = ctx->lt_first_bin[i];
        uint64_t floor = 0, samps = 0;
        for (uint32_t k = b; k < b + 4 && k < ctx->st_count; k++) {
            floor += ctx->st_amb_nz_floor[k];
            samps += ctx->st_amb_nz_floor_samps[k];
        }
        // Mean of the levels that observe_st_noise_floor has summed; these are at most 63, so the
        // mean fits in a byte.
        row[i] = (uint8_t)((samps ? floor / samps : 0) & 0xFF);
    }
    if (ctx->usage_count) {
        ctx->tx_use_ring[ctx->latest_anze_idx] = (uint16_t)((ctx->tx_use_acc / ctx->usage_count) & 0xFF);
        ctx->rx_use_ring[ctx->latest_anze_idx] = (uint16_t)((ctx->rx_use_acc / ctx->usage_count) & 0xFF);
    } else {
        ctx->tx_use_ring[ctx->latest_anze_idx] = 0;
        ctx->rx_use_ring[ctx->latest_anze_idx] = 0;
    }
    // The new row and both usage entries must be in place by now, because the summary is built
    // from the rings.
    send_local_qlr_stats(ctx);
    memset(ctx->st_amb_nz_floor, 0, sizeof *ctx->st_amb_nz_floor * ctx->st_count);
    memset(ctx->st_amb_nz_floor_samps, 0, sizeof *ctx->st_amb_nz_floor_samps * ctx->st_count);
    ctx->tx_use_acc = 0;
    ctx->rx_use_acc = 0;
    ctx->usage_count = 0;
}

// 64-bit: the channel comes from the device or the backup file.
static int64_t scan_inval_lo(const struct spectral_context* ctx) {
    // The unit is 1/10000 MHz, and the whole width is taken off, not half of it: centre 5500 and
    // width 20 give 54800000 here and 55200000 for the upper end.
    return ((int64_t)ctx->op_chann_freq - ctx->op_chann_width) * 10000;
}

static int64_t scan_inval_hi(const struct spectral_context* ctx) {
    return ((int64_t)ctx->op_chann_freq + ctx->op_chann_width) * 10000;
}

// The points labelled from 15 MHz below to 10 MHz above the channel's
// range (those of a 5 MHz raster reaching 10 MHz past either end).
void scan_inval_range(const struct spectral_context* ctx, int* start, int* end) {
    // For centre 5500 and width 20 the bounds passed on are 54650001 and 55300000.
    sng_lt_points(ctx, scan_inval_lo(ctx) - 150000 + 1, scan_inval_hi(ctx) + 100000, start, end);
}

// Label of LT point k, or where it would lie past the last one.
static uint32_t scan_lt_label(const struct spectral_context* ctx, int k) {
    // The end of a range is exclusive and may equal lt_count, so the label is extended in steps of
    // 5 MHz instead of reading past the array.
    if (ctx->lt_count == 0)
        return 0;
    if (k < ctx->lt_count)
        return ctx->lt_freqs[k];
    return ctx->lt_freqs[ctx->lt_count - 1] + (uint32_t)(k - ctx->lt_count + 1) * 50000u;
}

// Works on the channel still stored in the context, so it must run before the new one is written
// there. Short-term data is cleared at once; the stored range makes handle_sample clear the
// long-term points at its next long-term update.
void invalidate_st_frequency_stats(struct spectral_context* ctx) {
    if (ctx->op_chann_freq == 0 || ctx->op_chann_width == 0 || ctx->lt_count == 0)
        return;
    const int64_t lo = scan_inval_lo(ctx);
    const int64_t hi = scan_inval_hi(ctx);
    int start, end;
    scan_inval_range(ctx, &start, &end);
    ctx->lt_inval_start = start;
    ctx->lt_inval_end = end;
    printf("Invalidate ST frequency stats : %u (F[%u]=%u) - %u (F[%u]=%u)\n", (unsigned)lo,
           (unsigned)start, (unsigned)scan_lt_label(ctx, start), (unsigned)hi, (unsigned)end,
           (unsigned)scan_lt_label(ctx, end));
    for (int i = start; i < end; i++) {
        uint32_t b = ctx->lt_first_bin[i];
        for (uint32_t k = b; k < b + 4 && k < ctx->st_count; k++) {
            memset(ctx->powr_hist + (size_t)k * SCAND_HIST_LEVELS, 0,
                   sizeof(uint16_t) * SCAND_HIST_LEVELS);
            ctx->st_amb_nz_floor_samps[k] = 0;
            ctx->st_amb_nz_floor[k] = 0;
            ctx->total_samps[k] = 0;
        }
    }
}

// Puts the intervals back to their short starting values and counts them from now. The zero qlr_ts
// makes the station poll due on the next call once the clock reads at least 10 seconds.
void reset_update_schedule(struct spectral_context* ctx, const struct timespec* now) {
    ctx->mt_interval_s = 10;
    ctx->st_interval_s = 5;
    ctx->lt_interval_s = 10;
    ctx->qlr_interval_s = 10;
    ctx->st_ts = *now;
    ctx->mt_ts = *now;
    ctx->lt_ts = *now;
    ctx->dwell_us = 5000;
    ctx->qlr_ts.tv_sec = 0;
    ctx->qlr_ts.tv_nsec = 0;
    format_header_json(ctx);
    printf("Scheduling update in: (DWEL %usec) ST stats: %usec, LT stats: %usec, QLR stats: "
           "%usec\n",
           (unsigned)scand_alarm_period(), (unsigned)ctx->st_interval_s,
           (unsigned)ctx->lt_interval_s, (unsigned)ctx->qlr_interval_s);
}

// The order of steps matters: medium-term runs before long-term because the summary sent by the
// latter reads both rings, and the sample itself is booked last, so it counts towards the next
// period.
void handle_sample(struct spectral_context* ctx, const uint8_t* payload) {
    struct vph_status st;
    const int status_ok = read_vph_status(&st) == 0;
    struct timespec now;
    scand_now(&now);

    if (status_ok && scan_due(&now, &ctx->st_ts, ctx->st_interval_s)) {
        ctx->rx_use_acc += st.rx_use;
        ctx->usage_count++;
        ctx->tx_use_acc += st.tx_use;
        observe_st_noise_floor(ctx);
        // Below 60 seconds the timestamp stays put, so once the first interval is over each sample
        // with a readable status adds an observation.
        if (ctx->st_interval_s == 60)
            ctx->st_ts = now;
    }

    if (scan_due(&now, &ctx->chan_check_ts, 10)) {
        ctx->chan_check_ts = now;
        struct vph_status cs;
        // Without peers, a device that is not an AP keeps the stored channel.
        if (read_vph_status(&cs) == 0 && (ctx->qlr_is_ap || cs.peer_count != 0) &&
            (cs.ht_width != ctx->op_chann_width || cs.centre_freq_mhz != ctx->op_chann_freq)) {
            // The first channel learnt is just recorded; there is no earlier one whose data would
            // need clearing.
            if (ctx->op_chann_freq != 0 && ctx->op_chann_width != 0) {
                printf("Switching channel: %u[%u] -> %u[%u] \n", (unsigned)ctx->op_chann_freq,
                       (unsigned)ctx->op_chann_width, (unsigned)cs.centre_freq_mhz,
                       (unsigned)cs.ht_width);
                invalidate_st_frequency_stats(ctx);
                reset_update_schedule(ctx, &now);
            }
            ctx->op_chann_freq = cs.centre_freq_mhz;
            ctx->op_chann_width = cs.ht_width;
        }
    }

    if (scan_due(&now, &ctx->mt_ts, ctx->mt_interval_s)) {
        update_medium_term_stats(ctx);
        ctx->mt_len = format_medium_anze_json(ctx->mt_json, ctx);
        if (scan_mt_settled(ctx))
            ctx->mt_ts = now;
    }

    if (scan_due(&now, &ctx->lt_ts, ctx->lt_interval_s)) {
        // One valid row makes the summary look no further back than the current row at these
        // points. Setting the start to -1 is enough to mark the range as handled, since both ends
        // are tested.
        if (ctx->lt_inval_start >= 0 && ctx->lt_inval_end >= 0) {
            int s = ctx->lt_inval_start, e = ctx->lt_inval_end;
            printf("Invalidate LT frequency stats : (F[%u]=%u) - (F[%u]=%u)\n", (unsigned)s,
                   (unsigned)scan_lt_label(ctx, s), (unsigned)e, (unsigned)scan_lt_label(ctx, e));
            uint8_t* row = ctx->latest_anze + (size_t)ctx->latest_anze_idx * ctx->lt_count;
            for (int i = s; i < e && i < (int)ctx->lt_count; i++) {
                ctx->lt_valid_count[i] = 1;
                row[i] = 0;
            }
            ctx->lt_inval_start = -1;
        }
        update_long_term_stats(ctx);
        ctx->lt_len = format_latest_anze_json(ctx->lt_json, ctx);
        if (ctx->lt_interval_s == ctx->lt_max_s) {
            ctx->lt_ts = now;
        } else {
            // lt_ts is not moved while the interval grows, so updates fall 10, 20, 40 seconds and
            // so on after the reset. With 80 doubled to 160, the short-term interval would be 80
            // and is capped at 60.
            uint32_t lt = ctx->lt_interval_s * 2;
            if (lt > ctx->lt_max_s)
                lt = ctx->lt_max_s;
            ctx->lt_interval_s = lt;
            ctx->mt_interval_s = lt < ctx->mt_max_s ? lt : ctx->mt_max_s;
            ctx->st_interval_s = lt / 2 > 60 ? 60 : lt / 2;
            format_header_json(ctx);
        }
        // When offline, the dwell time goes from 5 to 50 ms once the long-term interval has passed
        // a minute.
        if (ctx->offline && ctx->lt_interval_s > 60)
            ctx->dwell_us = 50000;
        printf("Next update in: (DWEL %usec) ST stats: %usec, MT stats: %usec, LT stats: %usec, "
               "QLR stats: %usec\n",
               (unsigned)scand_alarm_period(), (unsigned)ctx->st_interval_s,
               (unsigned)ctx->mt_interval_s, (unsigned)ctx->lt_interval_s,
               (unsigned)ctx->qlr_interval_s);
    }

    // This may reset the schedule when a new record has appeared, so it follows the steps that use
    // the intervals.
    poll_qlr_stations(ctx);
    process_fft_sample(ctx, payload);
}
