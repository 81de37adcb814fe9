// Time-of-week decoding: approximate time of week from the channels'
// subframe times, precise time from the predicted ranges, acquisition epoch
// stamps.
#include "mp_td.h"

#include <cmath>

#include "krn_clamp.h"
#include "krn_trace.h"
#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "rm_core.h"
#include "rm_xo.h"
#include "sdb_si.h"
#include "ud_up.h"

// Turns the time fields of a measurement message into engine time in two stages. MP_TD_TowCalc
// first averages the channels' transmit times and publishes a stamp; if aiding is configured and
// candidates exist, it then refines that same stamp from predicted ranges. The first stage also
// keeps the engine time it is about to replace in time_revert, so MP_TD_Revert can restore it for
// a matching epoch. An acquisition success supplies an epoch stamp by a separate path.
MP_TD_REVERT time_revert;
int32_t rec_ms[16];
double rec_fms[16];

namespace {

// One usable channel; prn is set to 0 to strike the entry out before the list is compacted.
struct Candidate {
    uint16_t prn;
    uint32_t T;       // transmit time of week, ms
    uint16_t cn0;
    bool mark;        // data bits synchronised
};

// Capped at 16 because the candidate arrays and the reception time arrays have 16 places.
uint16_t Channels() { return CF_AL_data.channels > 16 ? 16 : CF_AL_data.channels; }

// Channel blocks are 18 words long and start at word 6. With r[10] = 3, a 32-bit value of 1000 and
// r[9] = 7, the result is 60 + 1000 + 7 = 1067 ms.
uint32_t TransmitTow(const QbpMsg* msg, uint16_t ch) {
    const uint16_t* r = msg + 6 + 18u * ch;
    return 20u * r[10] + qbp_get32(r, 12) + r[9];
}

// Clears the PRN of every candidate without the synchronisation mark.
int td_nofs(Candidate* list, int n) {
    int removed = 0;
    for (int i = 0; i < n; ++i)
        if (list[i].prn != 0 && !list[i].mark) {
            list[i].prn = 0;
            ++removed;
        }
    return removed;
}

// Scores 5 per synchronised candidate and 1 per other, capped at 12: two synchronised give 10,
// three give 12 rather than 15. Without any synchronised candidate the score is 1, whatever the
// count.
uint16_t Quality(const Candidate* c, int n, bool anyMark) {
    if (!anyMark)
        return 1;
    uint16_t q = 0;
    for (int i = 0; i < n; ++i)
        q = (uint16_t)(q + (c[i].mark ? 5 : 1));
    return q > 12 ? 12 : q;
}

}  // namespace

void MP_TD_clear(void) { time_revert = MP_TD_REVERT(); }

void MP_TD_Init(void) {
    for (int i = 0; i < 16; ++i) {
        rec_ms[i] = 0;
        rec_fms[i] = 0.0;
    }
    MP_TD_clear();
}

int16_t td_towCalcApproximate(const QbpMsg* msg, UD_TM_time* stamp, uint16_t* list) {
    UD_TM_InitStruct(stamp, UD_TM_SRC_TOW_APPROX);
    stamp->tow_ms = UD_TM_TOW_UNKNOWN;
    stamp->epoch_ms = qbp_get_i32(msg, 4);
    // This field directly follows the channel blocks, so its place depends on their number: 6 + 18
    // * 16 = 294, or 6 + 18 * 12 = 222.
    stamp->epoch_sub = qbp_get32(msg, CF_AL_data.channels == 16 ? 294 : 222);
    stamp->flags |= UD_TM_FLAG_EPOCH_VALID | UD_TM_FLAG_APPROX_TOW;
    time_revert.epoch_ms = stamp->epoch_ms;
    time_revert.saved = UD_TM_time();
    // Must run before UD_TM_SetTime below, or the saved time would already be the new one.
    UD_TM_GetTime(&time_revert.saved);

    Candidate c[16];
    int n = 0;
    for (uint16_t ch = 0; ch < Channels(); ++ch) {
        const uint16_t* e = &MP_QT_data[MP_QT_ENTRY(ch)];
        const uint16_t prn = e[MP_QT_W_FLAGS] & 0xFF;
        if (MP_QT_error(ch) != 0 || (e[MP_QT_W_FLAGS] & 0x0E00) || (e[MP_QT_W_CN0] >> 8) == 0 || prn < 1 ||
            prn > 32)
            continue;
        c[n].prn = prn;
        c[n].T = TransmitTow(msg, ch);
        c[n].cn0 = e[MP_QT_W_CN0] & 0xFF;
        c[n].mark = (e[MP_QT_W_FLAGS] & MP_QT_FLAG_SYNC) != 0;
        ++n;
    }
    bool anyMark = false;
    for (int i = 0; i < n; ++i)
        anyMark = anyMark || c[i].mark;
    // One synchronised candidate is enough to discard all unsynchronised ones. Compacting keeps
    // the channel order, and at least one entry remains.
    if (n >= 2 && anyMark) {
        td_nofs(c, n);
        int k = 0;
        for (int i = 0; i < n; ++i)
            if (c[i].prn != 0)
                c[k++] = c[i];
        n = k;
    }

    if (n == 0) {
        stamp->quality = 0;
        stamp->uncertainty = 1000000;
    } else if (n == 1) {
        stamp->quality = Quality(c, 1, anyMark);
        stamp->uncertainty = 1000000;
        // A result past the end of the week wraps: T = 604799950 gives 604800025, which becomes 25
        // ms and steps a known week.
        uint32_t tow = c[0].T + 75u;
        if (tow > 604799999u) {
            tow -= UD_TM_MS_PER_WEEK;
            if (stamp->week != UD_TM_WEEK_UNKNOWN)
                ++stamp->week;
        }
        stamp->tow_ms = tow;
    } else {
        Candidate s[16];
        // Insertion sort, latest transmit time first, so the unsigned differences taken below
        // cannot go negative.
        for (int i = 0; i < n; ++i) {
            int at = i;
            while (at > 0 && s[at - 1].T < c[i].T) {
                s[at] = s[at - 1];
                --at;
            }
            s[at] = c[i];
        }
        // Looks for the largest group within 20 ms, trying wide windows first. Times 1000, 990,
        // 960 give the single pair 1000 and 990. Times 1000, 990, 975 give two equally large
        // pairs, so the search stops and the time of week stays unknown.
        for (int w = n; w >= 2; --w) {
            int found = 0, first = -1;
            for (int i = 0; i + w <= n; ++i)
                if (s[i].T - s[i + w - 1].T <= 20u) {
                    ++found;
                    if (first < 0)
                        first = i;
                }
            if (found >= 2)
                break;
            if (found == 1) {
                uint32_t sum = 0;
                // Each time is quartered before adding, since eight full times near the week's end
                // would overflow 32 bits while sixteen quarters fit.
                for (int i = first; i < first + w; ++i)
                    sum += s[i].T / 4u;
                stamp->quality = Quality(&s[first], w, anyMark);
                stamp->uncertainty = 1000000;
                // For 1000 and 990 the quarters are 250 and 247, their mean is 248 after
                // truncation, and the result is 992 + 79 = 1071 ms.
                uint32_t tow = 4u * (sum / (uint32_t)w) + 79u;
                if (tow > 604799999u)
                    tow -= UD_TM_MS_PER_WEEK;
                stamp->tow_ms = tow;
                const UD_TM_time& sv = time_revert.saved;
                // The week steps only if the earlier time, advanced by the corrected epoch
                // difference, passes the week's end and the new time of week is smaller. From
                // 604799000, 2000 ms later, a new value near 1000 meets both conditions.
                if (sv.tow_ms != UD_TM_TOW_UNKNOWN && sv.source != UD_TM_SRC_NONE) {
                    const double d = UD_TM_GetDeltaEpoch3(stamp->epoch_ms, stamp->epoch_sub, sv.epoch_ms, sv.epoch_sub);
                    const double k = RM_RF_data.ms_scale * UD_TM_L1_HZ / (UD_TM_L1_HZ - xo.offset);
                    if (stamp->week != UD_TM_WEEK_UNKNOWN && sv.tow_ms + d * k > 604800000.0 && tow < sv.tow_ms)
                        ++stamp->week;
                }
                break;
            }
        }
    }
    if (stamp->tow_frac >= 1.0)
        QPOS_AssertHandler(1, "td", (uint16_t)sizeof("td"));
    stamp->tow_frac = 0.0;
    // Runs even when no time of week was found, so the epoch fields are still handed on.
    UD_TM_SetTime(stamp);
    // Lists every remaining candidate, including those outside the chosen group. A nonzero return
    // therefore does not prove that a time of week was found.
    for (int i = 0; i < 16; ++i)
        list[i] = i < n ? c[i].prn : 0;
    return (int16_t)n;
}

int16_t td_towCalcPrecise(const QbpMsg* msg, UD_TM_time* stamp, const uint16_t* list, int16_t n) {
    const UD_TM_time& cur = UD_TM_data.current;
    // Refused when the engine time is already finer than this stage would claim, or when the
    // receiver position is too uncertain for predicted ranges.
    if (cur.uncertainty < 50u || cur.quality > 12 || UD_UP_data.uncertainty > 100000.0)
        return -1;
    for (int i = 0; i < 16; ++i) {
        rec_ms[i] = 0;
        rec_fms[i] = 0.0;
    }
    int count = 0;
    for (int i = 0; i < n && i < 16; ++i) {
        const uint16_t ch = MP_QT_searchChannel(list[i]);
        // Also catches a PRN with no channel, for which the search returns 255.
        if (ch >= Channels())
            continue;
        const uint16_t* r = msg + 6 + 18u * ch;
        const uint32_t T = TransmitTow(msg, ch);
        // Code phase as a fraction of a millisecond, 1023 chips long: 511 whole chips plus
        // 32768/65536 give 511.5 / 1023 = 0.5.
        const double c = (r[8] + r[7] / 65536.0) / 1023.0;
        SDB_SI_time t = SDB_SI_time();
        t.time_mode = 0;
        t.epoch = stamp->epoch_ms;
        const SDB_SI_entry* p = SDB_SI_SVPos(list[i], 1, &t, MP_PR_data.transit[ch], 7);
        if (!p)
            continue;
        const double dx = UD_UP_data.x - p->x, dy = UD_UP_data.y - p->y, dz = UD_UP_data.z - p->z;
        const double transit = std::sqrt(dx * dx + dy * dy + dz * dz) * 1000.0 / MP_C;
        const double I = std::floor(transit);
        const double F = transit - I;
        // 32-bit arithmetic as on the chip's words: values from the message wrap.
        uint32_t R = T + KRN_ClampU32(I);
        // Whole and fractional milliseconds are kept apart to preserve resolution. Fractions 0.7
        // and 0.6 make 1.3, which carries 1 into R and leaves 0.3.
        double f = c + F;
        if (f > 1.0) {
            R += 1u;
            f -= 1.0;
        }
        // Removes the satellite clock offset, converted to milliseconds. A fraction of 0.3 less
        // 0.5 borrows 1 from R and leaves 0.8; a single carry or borrow suffices only for offsets
        // below 1 ms.
        f -= p->dt * 1000.0;
        if (f < 0.0) {
            R -= 1u;
            f += 1.0;
        } else if (f > 1.0) {
            R += 1u;
            f -= 1.0;
        }
        // Results are packed, so an index here matches neither the channel nor the place in the
        // list.
        rec_ms[count] = (int32_t)R;
        rec_fms[count] = f;
        ++count;
    }
    if (count == 0)
        return 0;
    int32_t m = 604800000, M = rec_ms[0];
    for (int i = 0; i < count; ++i) {
        if (rec_ms[i] < m)
            m = rec_ms[i];
        if (rec_ms[i] > M)
            M = rec_ms[i];
    }
    // Satellites that disagree by more than 22 ms are not averaged. The stamp is still untouched
    // here, so the approximate time stands.
    if ((uint32_t)M - (uint32_t)m > 22u)
        return -1;
    // Averages offsets from the smallest time. With m = 1000, offsets 0.25 and 1.75 average 1.0,
    // giving 1001 ms and fraction 0.
    double a = 0.0;
    for (int i = 0; i < count; ++i)
        a += (double)((int64_t)rec_ms[i] - m) + rec_fms[i];
    a /= count;
    const double whole = std::floor(a);
    stamp->tow_ms = (uint32_t)m + (uint32_t)whole;
    stamp->tow_frac = a - whole;
    stamp->uncertainty = 1000;
    stamp->source = UD_TM_SRC_TOW_PRECISE;
    UD_TM_SetTime(stamp);
    return (int16_t)count;
}

void MP_TD_TowCalc(QbpMsg* msg) {
    UD_TM_time stamp;
    uint16_t list[16];
    const int16_t n = td_towCalcApproximate(msg, &stamp, list);
    if (CF_AL_data.aiding_flags != 0 && n != 0) {
        // A refusal (-1) clears the cache just as a success does; only a result of 0 leaves it
        // alone.
        if (td_towCalcPrecise(msg, &stamp, list, n) != 0)
            SDB_SI_cacheClear();
    }
}

int16_t MP_TD_receiveAcqSuccess(QbpMsg* msg) {
    // The PRN comes from table entry 16, not from the message, so the table must be up to date
    // before this call.
    const uint16_t prn = MP_QT_data[MP_QT_ENTRY(16)] & 0xFF;
    if (qbp_id(msg) != QBPMSG_ACQ_SUCCESS || qbp_total_words(msg) < 14 || prn < 1 || prn > 32)
        return -1;
    UD_TM_time s;
    UD_TM_InitStruct(&s, UD_TM_SRC_ACQ_EPOCH);
    s.epoch_ms = qbp_get_i32(msg, 10);
    s.epoch_sub = qbp_get32(msg, 12);
    s.flags |= UD_TM_FLAG_EPOCH_VALID | UD_TM_FLAG_APPROX_TOW;
    UD_TM_SetTime(&s);
    return 0;
}

int16_t MP_TD_Revert(int32_t epoch) {
    // Only the latest approximate decoding can be undone. The saved time is not consumed, so a
    // repeated call with the same epoch succeeds again.
    if (epoch != time_revert.epoch_ms)
        return -1;
    UD_TM_time s = time_revert.saved;
    UD_TM_SetTime(&s);
    return 0;
}
