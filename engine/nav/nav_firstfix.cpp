// First-fix and re-acquisition rules: how many epochs a solution is held
// back after start and after a loss of the fix.
#include <cstdint>

#include "krn_trace.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_fix.h"
#include "nav_task.h"
#include "ud_up.h"

namespace {

// Entries: see NAV_getWaitEpoch. -1 / -2: the smallest / second smallest
// estimated time until a missing ephemeris is ready.
const int32_t StartTblQ2Std[10] = {60, -2, 60, 15, -2, 30, 60, 30, 60, 60};
const int32_t StartTblQ4Std[10] = {30, -1, 30, 10, -1, 20, 30, 15, 0, 30};
const int32_t StartTblQ6Std[10] = {0, -1, 0, 5, -1, 10, 0, 5, 0, 18};
const int32_t StartTblQ8Std[10] = {0, -1, 0, 0, -1, 0, 0, 0, 0, 6};
const int32_t StartTblQ2MinPe[10] = {90, 90, 90, 90, 90, 90, 90, 60, 90, 90};
const int32_t StartTblQ4MinPe[10] = {60, 60, 60, 60, 60, 60, 60, 30, 90, 90};
const int32_t StartTblQ6MinPe[10] = {2, -2, 30, 30, -2, 60, 30, 15, 60, 60};
const int32_t StartTblQ8MinPe[10] = {2, -1, 30, 30, -1, 60, 30, 5, 60, 60};
const int32_t StartTblQ10MinPe[10] = {0, -1, 0, 0, -1, 0, 0, 0, 0, 0};
const int32_t StartTblQ2MinTTFF[10] = {0, -1, 60, 15, -1, 30, 60, 30, 60, 60};
const int32_t StartTblQ4MinTTFF[10] = {0, -1, 0, 0, -1, 0, 0, 0, 0, 30};
const int32_t StartTblQ6MinTTFF[10] = {0, -1, 0, 0, -1, 0, 0, 0, 0, 0};
const int32_t StartTblQ8MinTTFF[10] = {0, -1, 0, 0, -1, 0, 0, 0, 0, 0};

// Rows: quality 2, 4, 6, 8, 10; columns: 3-D with outage below 10, 10 to
// 29, 30 or more, not 3-D.
const int32_t ReAcqTblQStd[20] = {30, 30, 30, 30, 15, 15, 15, 15, 1, 2, 1, 15, 0, 1, 0, 4, 0, 0, 0, 0};
const int32_t ReAcqTblQMinPe[20] = {60, 60, 60, 60, 30, 30, 30, 30, 2, 4, 6, 15, 1, 2, 1, 8, 0, 1, 1, 5};
const int32_t ReAcqTblQMinTTFF[20] = {15, 15, 15, 15, 5, 5, 5, 10, 0, 1, 0, 5, 0, 1, 0, 2, 0, 0, 0, 0};

// Each mask holds three groups of three bits, which NAV_checkEnableMasks tests at 0x0700, 0x0070
// and 0x0007. Within a group the highest bit stands for the shortest outage. Here 0x0004 is the
// lowest group's bit for an outage of at most 4.
const uint16_t ReAcqEnableMaskStd = 0x0004;
const uint16_t ReAcqEnableMaskMinTTFF = 0x0047;
const uint16_t ReAcqEnableMaskMinPe = 0x0000;

// These are values of the two-bit fields in first_fix_opt: bits 2-3 for the first fix, bits 0-1
// for re-acquisition. The remaining value 0 selects no table, so no table wait applies.
enum { kModeMinTTFF = 1, kModeMinPe = 2, kModeStd = 3 };

// Both bits must be set; a plain nonzero test would let a solution with only one of them pass as
// 3-D.
inline bool is_3d(uint16_t result) {
    return (result & (NAV_RES_POS | NAV_RES_POS_3D)) == (NAV_RES_POS | NAV_RES_POS_3D);
}

// Quality 2, 4, 6, 8 or 10 as a row 0-4; -1 for any other value.
inline int quality_row(int16_t q) { return (q >= 2 && q <= 10 && (q & 1) == 0) ? q / 2 - 1 : -1; }

// Covers rows 0 to 3 only. Quality 10 (row 4) is handled by NAV_FirstFixValidation itself, and a
// null result there means no wait.
const int32_t* start_table(int mode, int row) {
    static const int32_t* const std_tbl[4] = {StartTblQ2Std, StartTblQ4Std, StartTblQ6Std, StartTblQ8Std};
    static const int32_t* const pe_tbl[4] = {StartTblQ2MinPe, StartTblQ4MinPe, StartTblQ6MinPe, StartTblQ8MinPe};
    static const int32_t* const ttff_tbl[4] = {StartTblQ2MinTTFF, StartTblQ4MinTTFF, StartTblQ6MinTTFF,
                                               StartTblQ8MinTTFF};
    if (row < 0 || row > 3)
        return nullptr;
    switch (mode) {
    case kModeStd:
        return std_tbl[row];
    case kModeMinPe:
        return pe_tbl[row];
    case kModeMinTTFF:
        return ttff_tbl[row];
    default:
        return nullptr;
    }
}

// Held back for a 2-D solution by its DOP under mode b.
inline bool dop_refuses(int b, double h) { return (b == 1 && h > 40.0) || (b == 3 && h > 10.0) || (b == 2 && h > 5.0); }

}  // namespace

// Each pass clears the lowest set bit, so the loop runs once per set bit: 0b1011 takes three
// passes, and 0 takes none.
int16_t Nav_countBits(uint32_t value) {
    int16_t n = 0;
    for (; value; value &= value - 1)
        ++n;
    return n;
}

// Picks one of ten table entries: 9 when not 3-D, 0 with seven or more satellites used, 1 or 4
// while tracked satellites lack ephemeris, 7 or 8 when none of those gives a positive estimate, 3
// or 5 when n_vis_untracked_ephe is nonzero, otherwise 2 or 6. In each early/late pair the first
// serves epochs up to 3.
uint16_t NAV_getWaitEpoch(NAV_STATE* s, const int32_t table[10], uint16_t result) {
    if (!is_3d(result))
        return (uint16_t)table[9];
    if (s->n_used >= 7)
        return (uint16_t)table[0];
    if (Trace_LogLevel & TRACE_NAV)
        QPOS_DbgMsgF("N_used %d N_track %d N_vis %d N_TR_ephe %d", s->n_used, s->n_track, s->n_vis, s->n_track_ephe);
    const bool early = s->epoch_count <= 3;
    if (s->n_track_ephe < s->n_track) {
        // The starting value 100 also caps the answer: with a single pending ephemeris, an entry
        // of -2 yields 100. Estimates of 12, 8 and 20 end as first 8 and second 12.
        int32_t first = 100, second = 100;
        bool any = false;
        for (uint16_t k = 0; k < 16; ++k) {
            if ((s->used_mask & (1u << k)) || (MP_QT_error(k) & 0x20u))
                continue;
            const int32_t t = Nav_getEstTimeForEpheReady((uint16_t)(MP_QT_flags(k) & 0xFFu));
            NAV_DBG_data.kind6[(64 + 2 * k) / 2] = (uint16_t)t;
            // -1 means no ephemeris epoch is known and 0 that it has already passed; neither gives
            // a time worth waiting for.
            if (t <= 0)
                continue;
            any = true;
            if (t < first) {
                second = first;
                first = t;
            } else if (t < second) {
                second = t;
            }
        }
        if (!any)
            return (uint16_t)table[s->n_used < s->n_track_ephe ? 7 : 8];
        const int32_t v = table[early ? 1 : 4];
        if (v == -1)
            return (uint16_t)first;
        if (v == -2)
            return (uint16_t)second;
        return (uint16_t)v;
    }
    if (s->n_vis_untracked_ephe != 0)
        return (uint16_t)table[early ? 3 : 5];
    return (uint16_t)table[early ? 2 : 6];
}

// Returns 0 to release the solution and -1 to hold it. A 2-D solution must first pass the
// permission, timeout and DOP tests; then the wait for the current quality is turned into an epoch
// limit kept in wait_limit across calls.
int16_t NAV_FirstFixValidation(NAV_STATE* s, uint16_t result) {
    const int b = (CF_AL_data.user.first_fix_opt >> 2) & 3;
    const double h = s->dop[5];
    const bool three_d = is_3d(result);
    if (!three_d) {
        // The position uncertainty decides which allow_2d bit must be set: bit 0 above 4500000,
        // bit 1 otherwise.
        const uint16_t need = UD_UP_data.uncertainty > 4500000.0 ? 0x0001u : 0x0002u;
        if (!(CF_AL_data.allow_2d & need) || !(CF_AL_data.timeout_2d_start < s->epoch_count)) {
            s->status |= NAV_STATUS_NOT_3D;
            return -1;
        }
        if (dop_refuses(b, h)) {
            s->status |= NAV_STATUS_NOT_3D | NAV_STATUS_HDOP;
            return -1;
        }
    }
    uint32_t wait = 0;
    // Quality 0 holds the solution outright: NAV_ComputeFix stops counting epochs at 36000, below
    // the limit of 60000 set from this wait.
    if (s->quality == 0) {
        wait = 60000;
    } else if (s->quality == 10) {
        if (b == kModeMinPe && s->n_used < 6 && h > 5.0)
            wait = NAV_getWaitEpoch(s, StartTblQ10MinPe, result);
    } else {
        // An odd or out-of-range quality gives row -1, hence no table and a wait of 0.
        const int32_t* t = start_table(b, quality_row(s->quality));
        if (t)
            wait = NAV_getWaitEpoch(s, t, result);
    }
    if (s->n_used < 6 && (s->mode & 0x3000u))
        wait += 5;
    if (wait > 59999) {
        s->wait_limit = 60000;
    } else {
        // The limit only moves down here, otherwise a constant wait would recede with every epoch.
        // A wait of 30 at epoch 5 gives 35; at epoch 6 it gives 36, and 35 stays. The sum is 32
        // bits wide so that it cannot wrap before the comparison.
        const uint32_t lim = (uint32_t)s->epoch_count + wait;
        if (lim < s->wait_limit)
            s->wait_limit = (uint16_t)lim;
    }
    if (Trace_LogLevel & TRACE_NAV)
        QPOS_DbgMsgF("lim: %u wait lim: %u cntr: %d quality %d", (unsigned)wait, (unsigned)s->wait_limit,
                     (int)s->epoch_count, (int)s->quality);
    bool held = s->epoch_count < s->wait_limit;
    // With aiding flags set, fewer than six satellites are held until epoch 18, even when the
    // limit has been reached.
    if (CF_AL_data.aiding_flags != 0 && s->epoch_count < 18 && s->n_used < 6)
        held = true;
    if (!held)
        return 0;
    if (!three_d)
        s->status |= NAV_STATUS_NOT_3D;
    return -1;
}

// Unlike the first-fix rule, this sets wait_limit afresh on each call that reaches the table and
// compares it with reacq_wait, which NAV_CheckSolution raises for each held epoch and clears on
// release.
int16_t NAV_ReacqCheck(NAV_STATE* s, uint16_t result) {
    const int b = CF_AL_data.user.first_fix_opt & 3;
    const double h = s->dop[5];
    const bool three_d = is_3d(result);
    if (!three_d) {
        if (!(CF_AL_data.allow_2d & 0x0004u) || s->reacq_wait < CF_AL_data.timeout_2d_reacq) {
            if (Trace_LogLevel & TRACE_NAV)
                QPOS_DbgMsgF("2D start dissabled");
            s->status |= NAV_STATUS_NOT_3D;
            return -1;
        }
        if (dop_refuses(b, h)) {
            s->status |= NAV_STATUS_NOT_3D | NAV_STATUS_HDOP;
            return -1;
        }
    }
    int column = 3;
    // Outage selects the column only for 3-D solutions; a 2-D one keeps column 3 however short the
    // outage was.
    if (three_d)
        column = s->outage >= 30 ? 2 : s->outage > 9 ? 1 : 0;
    const int row = quality_row(s->quality);
    int32_t wait = 0;
    if (s->quality == 0) {
        wait = 60000;
    } else if (row >= 0) {
        const int32_t* t = b == kModeStd ? ReAcqTblQStd : b == kModeMinTTFF ? ReAcqTblQMinTTFF
                                                        : b == kModeMinPe   ? ReAcqTblQMinPe
                                                                            : nullptr;
        // Quality 6 is row 2; with an outage of 12 in the standard mode the index is 2 * 4 + 1 = 9
        // and the wait 2, so the solution passes once reacq_wait reaches 2.
        if (t)
            wait = t[row * 4 + column];
    }
    s->wait_limit = (uint16_t)wait;
    if (Trace_LogLevel & TRACE_NAV)
        QPOS_DbgMsgF("wait lim: %u index %d reacq wait %d outage %d", (unsigned)s->wait_limit,
                     row < 0 ? column : row * 4 + column, (int)s->reacq_wait, (int)s->outage);
    return s->reacq_wait < s->wait_limit ? -1 : 0;
}

// Only clears control bits, never sets them. NAV_LsqBranch calls it before solving while
// re-acquisition is pending.
void NAV_checkEnableMasks(NAV_STATE* s) {
    const int b = CF_AL_data.user.first_fix_opt & 3;
    const uint16_t mask = b == kModeMinPe ? ReAcqEnableMaskMinPe
                          : b == kModeMinTTFF ? ReAcqEnableMaskMinTTFF
                                              : ReAcqEnableMaskStd;
    // One selector serves all three groups by shifting right by 4 and 8. With mask 0x0047 and an
    // outage of 3, 0x0400 misses while 0x0040 and 0x0004 match, so only NAV_CONTROL_ENABLE_1 is
    // cleared; from an outage of 5 on, 0x0002 is cleared as well.
    const uint16_t sel = s->outage <= 4 ? 0x0400u : s->outage <= 9 ? 0x0200u : 0x0100u;
    if (!(mask & sel))
        s->control &= (uint16_t)~NAV_CONTROL_ENABLE_1;
    if (!(mask & (sel >> 4)))
        s->control &= (uint16_t)~0x0002u;
    if (!(mask & (sel >> 8)))
        s->control &= (uint16_t)~NAV_CONTROL_ENABLE_4;
}
