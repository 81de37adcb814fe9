// Time conversions and time-source ranking: which offered stamp becomes the
// current time, propagation of the current time to new chip epochs, the
// time check, and GPS <-> UTC <-> calendar conversions with leap seconds.
#include "tm_conv.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "krn_clamp.h"
#include "krn_trace.h"
#include "rm_core.h"
#include "rm_tt.h"
#include "rm_xo.h"
#include "sdb_utc.h"

// State that goes with UD_TM_data.current: its rank, the recent stamps, the anchor from which
// uncertainty grows, and the leap second values that TM_UTCcorr leaves for TM_GPStoUTC.
TM_INTERNAL TM_internal_data;

// February has its common length here; the users of the table add the leap day.
static const uint16_t tm_mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// 64-bit, because weeks times milliseconds soon leave 32 bits: 2449 weeks are about 1.48e12 ms.
static const int64_t MS_DAY = 86400000;
static const int64_t MS_WEEK = 604800000;

static bool tm_leapYear(int32_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// 8-bit week difference a - b, wrapped into -128..127.
static int32_t tm_wrap8(int32_t a, int32_t b) {
    // Week 2 against week 250 gives 8, not -248, and 137 against 148 gives -11. The result is
    // right only while the true difference stays within that range.
    int32_t d = (a - b) & 0xFF;
    return d >= 128 ? d - 256 : d;
}

// Weight of a source before quality is applied. Source 0 weighs nothing and so can never win, and
// unlisted sources get the lowest non-zero weight.
static uint16_t tm_rankBase(uint16_t source) {
    switch (source) {
    case 0: return 0;
    case 2: case 12: return 8;
    case 3: return 6;
    case 4: case 13: return 3;
    case 5: return 105;
    case 6: case 9: return 7;
    case 8: return 5;
    case 14: case 15: return 2;
    case 16: return 9;
    default: return 1;
    }
}

// The weight is multiplied by quality + 1: source 2 with quality 2 gives 8 * 3 = 24, still below
// source 5 with quality 0 at 105. A zero or unknown uncertainty gives 0, which tm_update treats as
// no rank.
int16_t TM_calculateRank(const UD_TM_time* s) {
    if (!s || s->uncertainty == 0 || s->uncertainty == UD_TM_UNC_UNKNOWN)
        return 0;
    uint32_t r = (uint32_t)tm_rankBase(s->source) * ((uint32_t)s->quality + 1u);
    return (int16_t)(uint16_t)r;
}

// Length of one chip epoch in milliseconds, corrected for the oscillator offset. An offset of one
// millionth of UD_TM_L1_HZ lengthens it by about one part per million.
double TM_epochScale(void) {
    return RM_RF_data.ms_scale * UD_TM_L1_HZ / (UD_TM_L1_HZ - (double)xo.offset);
}

// Saves the current stamp and its rank in a ring of three, so it must run before the current time
// is changed. After a clear the slots fill in the order 1, 2, 0; a count of 3 therefore means that
// the whole ring holds real stamps.
void TM_updateHistory(void) {
    TM_INTERNAL& t = TM_internal_data;
    if (t.count < 4)
        t.count++;
    t.newest = (int16_t)((t.newest + 1) % 3);
    t.history[t.newest].rank = t.rank;
    t.history[t.newest].stamp = UD_TM_data.current;
}

void TM_handle_TOW_rollover(void) {
    UD_TM_time& c = UD_TM_data.current;
    // The unknown marker is tested first so that it is never reduced like a real value. One week
    // at most is removed: 604800500 becomes 500 in the next week.
    if (c.tow_ms == UD_TM_TOW_UNKNOWN || c.tow_ms < UD_TM_MS_PER_WEEK)
        return;
    c.tow_ms -= UD_TM_MS_PER_WEEK;
    if (c.week != UD_TM_WEEK_UNKNOWN)
        c.week++;
}

// The rank drops to 0, so the next offer with a rank is accepted. The leap second values are
// cleared too and stay zero until TM_UTCcorr runs.
void TM_clearInternalData(void) {
    memset(&TM_internal_data, 0, sizeof TM_internal_data);
    UD_TM_data.epoch_scale = RM_RF_data.ms_scale;
    UD_TM_data.delta_tow = 0;
    UD_TM_data.delta_epoch = 0.0;
    UD_TM_data.delta_time = 0.0;
}

// Measures the step from the newest saved stamp to the current time, once the history ring is
// full.
void TM_update_deltas(void) {
    const TM_INTERNAL& t = TM_internal_data;
    if (t.count < 3)
        return;
    const UD_TM_time& c = UD_TM_data.current;
    const UD_TM_time& h = t.history[t.newest].stamp;
    int32_t d;
    if (h.week == UD_TM_WEEK_UNKNOWN) {
        // Without a saved week both stamps are taken to lie in the same week, and a negative
        // difference is read as one week's end in between.
        d = (int32_t)(c.tow_ms - h.tow_ms);
        if (d < 0)
            d = (int32_t)((uint32_t)d + UD_TM_MS_PER_WEEK);
    } else {
        // The 16-bit subtraction and signed reading allow steps backwards. The milliseconds must
        // fit 32 signed bits, which holds for differences up to about three and a half weeks.
        uint32_t w = (uint32_t)(uint16_t)(c.week - h.week);
        d = (int32_t)((uint32_t)(int32_t)(int16_t)w * UD_TM_MS_PER_WEEK + c.tow_ms - h.tow_ms);
    }
    UD_TM_data.delta_tow = d;
    UD_TM_data.delta_time = (double)d + c.tow_frac - h.tow_frac;
    // Counted in chip epochs without the epoch scale, so it may differ from delta_time by the
    // clock's rate error.
    UD_TM_data.delta_epoch = UD_TM_GetDeltaEpoch3(c.epoch_ms, c.epoch_sub, h.epoch_ms, h.epoch_sub);
}

// Moves the current time to another chip epoch, forwards or backwards, by the scaled number of
// epochs between them. Source, uncertainty and rank follow, and the anchor stays where the last
// accepted offer set it.
void TM_propagateTime(int32_t epoch_ms, uint32_t epoch_sub) {
    UD_TM_time& c = UD_TM_data.current;
    TM_INTERNAL& t = TM_internal_data;
    double delta = UD_TM_GetDeltaEpoch3(epoch_ms, epoch_sub, c.epoch_ms, c.epoch_sub);
    UD_TM_data.epoch_scale = TM_epochScale();
    double dt = UD_TM_data.epoch_scale * delta;
    // Truncation gives the fraction the sign of the step. A step of -2.25 ms from 1000.1 adds -2
    // and -0.25, leaving 998 and -0.15; the borrow below turns that into 997 and 0.85.
    double whole = std::trunc(dt);
    double frac = dt - whole;

    // Assistance, clock and host times keep a propagated form of their own, so later rules and the
    // rank can still tell where the time came from.
    switch (c.source) {
    case UD_TM_SRC_ASSIST: case UD_TM_SRC_ASSIST_PROP: c.source = UD_TM_SRC_ASSIST_PROP; break;
    case UD_TM_SRC_RTC: case UD_TM_SRC_RTC_PROP: c.source = UD_TM_SRC_RTC_PROP; break;
    case UD_TM_SRC_HOST: case UD_TM_SRC_HOST_PROP: c.source = UD_TM_SRC_HOST_PROP; break;
    default: c.source = UD_TM_SRC_PROPAGATED; break;
    }

    // An unknown time of week stays unknown.
    if (c.tow_ms != UD_TM_TOW_UNKNOWN) {
        // A negative step works through unsigned wrap-around; a result below zero is caught by the
        // sign test further down.
        c.tow_ms += (uint32_t)KRN_ClampI32(whole);
        c.tow_frac += frac;
        if (c.tow_frac >= 1.0) {
            c.tow_frac -= 1.0;
            c.tow_ms++;
        } else if (c.tow_frac < 0.0) {
            c.tow_frac += 1.0;
            // Borrowing at the very start of a week goes to the last millisecond of the week
            // before.
            if (c.tow_ms == 0) {
                c.tow_ms = UD_TM_MS_PER_WEEK - 1u;
                if (c.week != UD_TM_WEEK_UNKNOWN)
                    c.week--;
            } else {
                c.tow_ms--;
            }
        }
        // Going back 300 ms from 100 leaves 4294967096, negative when read as signed; adding a
        // week gives 604799800 in the previous week.
        if ((int32_t)c.tow_ms < 0) {
            c.tow_ms += UD_TM_MS_PER_WEEK;
            if (c.week != UD_TM_WEEK_UNKNOWN)
                c.week--;
        }
    }

    // Growth since the anchor, measured to the epoch before this step; an
    // unknown uncertainty stays unknown.
    if (c.uncertainty != 0xFFFFFFFEu && c.uncertainty != UD_TM_UNC_UNKNOWN) {
        double span = UD_TM_GetDeltaEpoch3(c.epoch_ms, c.epoch_sub, t.anchor_epoch_ms,
                                           t.anchor_epoch_sub);
        // 100000 uncertainty units make one millisecond. With scale 1, a span of 10000 epochs and
        // a tcxo_ppb of 1000, the growth is 1 * 1000 / 2 = 500 units.
        double g = span * UD_TM_data.epoch_scale * 100000.0 / 1000000000.0 *
                   (double)RM_RF_data.tcxo_ppb / 2.0;
        uint32_t growth = KRN_ClampU32(g < 0.0 ? -g : g);
        // The growth is added to the uncertainty at the anchor, not to the current one, so
        // repeated steps do not count the same span twice. Testing the anchor against the cap
        // first keeps the subtraction from wrapping.
        if (t.anchor_uncertainty > UD_TM_UNC_CAP || growth >= UD_TM_UNC_CAP - t.anchor_uncertainty)
            c.uncertainty = UD_TM_UNC_CAP;
        else
            c.uncertainty = growth + t.anchor_uncertainty;
    }

    // Stored only now, because both the step and the span above need the old epoch.
    c.epoch_ms = epoch_ms;
    c.epoch_sub = epoch_sub;
    t.rank = TM_calculateRank(&c);
    TM_handle_TOW_rollover();
}

// Expects both stamps to be at the same epoch; tm_update propagates the current time to the
// offer's epoch first. A mismatch lowers the quality by one, but never from 1 to 0, and so lowers
// the rank that later offers must reach.
void TM_checkTime(const UD_TM_time* s) {
    UD_TM_time& c = UD_TM_data.current;
    int32_t diff = (int32_t)(s->tow_ms - c.tow_ms);
    // Negated as unsigned, since the most negative 32-bit value has no positive counterpart.
    uint32_t ad = diff < 0 ? (uint32_t)0 - (uint32_t)diff : (uint32_t)diff;
    double d = (double)ad + std::fabs(s->tow_frac - c.tow_frac);
    uint32_t tol = c.uncertainty / UD_TM_UNC_CAP;
    if ((double)tol < d) {
        if (c.quality > 1)
            c.quality--;
        TM_internal_data.rank = TM_calculateRank(&c);
        UD_TM_data.time_flags |= UD_TM_TF_TOW_MISMATCH;
    } else {
        UD_TM_data.time_flags &= (uint16_t)~UD_TM_TF_TOW_MISMATCH;
    }
}

// Makes the offer the current time and restarts uncertainty growth from it. The week rank changes
// only when the source has one and the offer really brings a week.
static void tm_take(const UD_TM_time* s) {
    const uint16_t rank = UD_TM_SourceWeekRank(s->source);
    if (rank != 0xFFFFu && s->week != UD_TM_WEEK_UNKNOWN)
        UD_TM_weekRank = rank;
    UD_TM_data.current = *s;
    TM_internal_data.anchor_epoch_ms = s->epoch_ms;
    TM_internal_data.anchor_epoch_sub = s->epoch_sub;
    TM_internal_data.anchor_uncertainty = s->uncertainty;
}

// Gives the current time a new epoch and its validity flags while the time of week, source,
// quality and uncertainty stay.
static void tm_takeEpoch(const UD_TM_time* s) {
    UD_TM_data.current.epoch_ms = s->epoch_ms;
    UD_TM_data.current.epoch_sub = s->epoch_sub;
    UD_TM_data.current.flags = s->flags;
}

static bool tm_in(uint16_t v, std::initializer_list<uint16_t> set) {
    for (uint16_t x : set)
        if (x == v)
            return true;
    return false;
}

// Common end for offers that changed the current time: returns 2 when the week is known and 1 when
// it is not. Deltas and rollover are handled only with a known week.
static int tm_finish(void) {
    UD_TM_time& c = UD_TM_data.current;
    if (c.week != UD_TM_WEEK_UNKNOWN) {
        UD_TM_data.time_flags |= UD_TM_TF_WEEK_KNOWN;
        TM_update_deltas();
        TM_handle_TOW_rollover();
        return 2;
    }
    UD_TM_data.time_flags &= (uint16_t)~UD_TM_TF_WEEK_KNOWN;
    return 1;
}

static int tm_update(UD_TM_time* s);

// The week changed only because the time of week crossed a week's end: the
// next (or the week before) with the time moved less than half a week.
static bool tm_weekEnd(const UD_TM_time& a, const UD_TM_time& b) {
    const int32_t dw = (int32_t)b.week - (int32_t)a.week;
    if ((dw != 1 && dw != -1) || a.tow_ms == UD_TM_TOW_UNKNOWN || b.tow_ms == UD_TM_TOW_UNKNOWN)
        return false;
    // From week 2449 at 604799000 ms to week 2450 at 1000 ms the true step is 2000 ms, so this is
    // a week's end. The same time of week one week later gives 604800000 and is not.
    const int64_t d = (int64_t)dw * MS_WEEK + (int64_t)b.tow_ms - (int64_t)a.tow_ms;
    return d > -MS_WEEK / 2 && d < MS_WEEK / 2;
}

// Only writes a trace line. It stays silent when the earlier week was not plausible, since the
// first real week is no surprise, and at an ordinary week's end.
void TM_sayWeekMove(const char* who, const UD_TM_time* before, const UD_TM_time* after, uint16_t source) {
    if (!UD_TM_WeekPlausible(before->week) || after->week == UD_TM_WEEK_UNKNOWN || after->week == before->week ||
        tm_weekEnd(*before, *after))
        return;
    KRN_TraceF("WARNING: %s: week %u moved to week %u by a time of source %u\n", who, (unsigned)before->week,
               (unsigned)after->week, (unsigned)source);
}

int TM_updateTime(UD_TM_time* s) {
    if (!s)
        return 0;
    // Copied because tm_update changes the current time in place, and the comparison afterwards
    // needs the old week.
    const UD_TM_time before = UD_TM_data.current;
    const int r = tm_update(s);
    TM_sayWeekMove("TM_updateTime", &before, &UD_TM_data.current, s->source);
    return r;
}

// Applies numbered rules in order; early ones may end the update before any ranks are compared. 0
// means the offer was dropped, 2 that it was used and the week is known, and 1 covers the rest,
// including a lower-ranked offer that changed little. Rules 4 and 6 may alter the caller's stamp.
static int tm_update(UD_TM_time* s) {
    UD_TM_time& c = UD_TM_data.current;
    TM_INTERNAL& t = TM_internal_data;
    // Read once on entry. Rule 5 may copy new flags into the current time, but rule 10 still tests
    // the state the offer met.
    const bool curEpochValid = (c.flags & UD_TM_FLAG_EPOCH_VALID) != 0;

    // 1. Assistance time against a known time of week.
    if (s->source == UD_TM_SRC_ASSIST && c.tow_ms != UD_TM_TOW_UNKNOWN) {
        if (c.source == UD_TM_SRC_PROPAGATED || c.source == UD_TM_SRC_FIX)
            return 0;
        // Rule 8 overwrites the source when it sets a week, so the saved stamp has to tell whether
        // a propagated or fixed time lies beneath.
        if (c.source == UD_TM_SRC_WEEK && t.count >= 3 &&
            tm_in(t.history[t.newest].stamp.source, {UD_TM_SRC_PROPAGATED, UD_TM_SRC_FIX}))
            return 0;
        // Less certain assistance may still supply a missing week, but nothing else.
        if (c.uncertainty < s->uncertainty) {
            if (c.week == UD_TM_WEEK_UNKNOWN) {
                c.week = s->week;
                return 1;
            }
            return 0;
        }
    }
    // 2. Acquisition epoch under an assistance time.
    if (s->source == UD_TM_SRC_ACQ_EPOCH && c.source == UD_TM_SRC_ASSIST) {
        if (curEpochValid)
            return 0;
        c.epoch_ms = s->epoch_ms;
        c.flags = s->flags;
        return 1;
    }
    // 3. Real-time clock without time of week supplies the epoch.
    if (s->source == UD_TM_SRC_RTC && s->tow_ms == UD_TM_TOW_UNKNOWN && !curEpochValid) {
        c.epoch_ms = s->epoch_ms;
        c.flags = s->flags;
        return 1;
    }
    const double scale = TM_epochScale();
    // 4. Approximate time of week checked against an assistance or host time.
    if (s->source == UD_TM_SRC_TOW_APPROX && s->tow_ms != UD_TM_TOW_UNKNOWN &&
        tm_in(c.source, {UD_TM_SRC_ASSIST_PROP, UD_TM_SRC_ASSIST, UD_TM_SRC_HOST, UD_TM_SRC_HOST_PROP})) {
        // From uncertainty units to whole milliseconds: 250000 units allow 2 ms.
        uint32_t tol = KRN_ClampU32(std::trunc((double)c.uncertainty * 0.00001));
        // The two stamps belong to different epochs, so the elapsed epochs are taken off first. A
        // time of week 10000 ms ahead at an epoch 10000 later, with scale 1, leaves 0.
        double disc = std::trunc((double)UD_TM_DiffToCurrentTime(s->week, s->tow_ms) -
                                 UD_TM_GetDeltaEpoch3(s->epoch_ms, s->epoch_sub, c.epoch_ms,
                                                      c.epoch_sub) * scale);
        uint32_t d = KRN_ClampU32(std::fabs(disc));
        // The failed offer loses its time of week and quality, which gives it rank 0 in rule 7.
        // Its epoch stays usable for the rules below.
        if (tol < d && s->quality == 1) {
            s->quality = 0;
            s->tow_ms = UD_TM_TOW_UNKNOWN;
        }
    }
    // 5. Approximate time of week gives an assistance time its epoch.
    if (s->source == UD_TM_SRC_TOW_APPROX && c.source == UD_TM_SRC_ASSIST && !curEpochValid)
        tm_takeEpoch(s);
    // 6. Approximate time of week confirmed by the real-time clock.
    if (s->source == UD_TM_SRC_TOW_APPROX && tm_in(c.source, {UD_TM_SRC_RTC_PROP, UD_TM_SRC_RTC})) {
        // Agreement within ten minutes is enough, and raising quality from 1 to 2 multiplies the
        // rank by 3 instead of 2.
        int32_t d = (int32_t)(c.tow_ms - s->tow_ms);
        if (d >= -599999 && d <= 599999 && s->quality == 1)
            s->quality = 2;
    }
    // 7. Rank of the offer.
    int16_t w = (s->tow_ms != UD_TM_TOW_UNKNOWN && s->quality != 0) ? TM_calculateRank(s) : 0;

    // 8. Broadcast week.
    if (s->source == UD_TM_SRC_WEEK && s->week != UD_TM_WEEK_UNKNOWN && c.source != UD_TM_SRC_ASSIST) {
        if (c.week == s->week)
            return 0;
        // The rank of a clock time is replaced by that of the week offer, which is 0 when the
        // offer has no time of week; the next ranked offer can then take over.
        if (c.source == UD_TM_SRC_RTC || c.source == UD_TM_SRC_RTC_PROP)
            t.rank = w;
        c.week = s->week;
        c.source = UD_TM_SRC_WEEK;
        return 1;
    }

    // On equal rank the newer offer wins. The test for 0 keeps unranked offers out even when the
    // current rank is 0 as well.
    if (w >= t.rank && w != 0) {
        // 9. Better or equal rank.
        UD_TM_data.time_flags |= UD_TM_TF_UTC_RECALC;
        TM_updateHistory();
        // A time from a fix or with a broadcast week is not replaced by an approximate one; it is
        // carried to the new epoch and takes over the offer's quality.
        if (s->source == UD_TM_SRC_TOW_APPROX && (c.source == UD_TM_SRC_FIX || c.source == UD_TM_SRC_WEEK)) {
            c.quality = s->quality;
            TM_propagateTime(s->epoch_ms, s->epoch_sub);
        } else if (s->source == UD_TM_SRC_TOW_APPROX &&
                   tm_in(c.source, {UD_TM_SRC_PROPAGATED, UD_TM_SRC_ASSIST_PROP, UD_TM_SRC_PR_CORR})) {
            // Propagation comes first so that the two times of week compared next belong to the
            // same epoch.
            TM_propagateTime(s->epoch_ms, s->epoch_sub);
            uint32_t d = c.tow_ms > s->tow_ms ? c.tow_ms - s->tow_ms : s->tow_ms - c.tow_ms;
            // An uncertainty of 350000 units allows 3.5 ms. A difference of 4 ms takes the offer;
            // at 3 ms the propagated time stays, unless its own uncertainty exceeds about 100 ms
            // and the offer has quality 2 or more. Otherwise it can only gain the smaller
            // uncertainty.
            double tol = (double)s->uncertainty * 0.00001;
            if (tol < (double)d)
                tm_take(s);
            else if (c.uncertainty > 9999999u && s->quality >= 2)
                tm_take(s);
            else if (s->uncertainty < c.uncertainty)
                c.uncertainty = s->uncertainty;
        } else {
            tm_take(s);
        }
        // Set after the branches because TM_propagateTime writes a rank of its own.
        t.rank = w;
        if (s->source == UD_TM_SRC_TOW_APPROX)
            RM_TT_data.flags |= RM_TT_PHASE_DUE;
        return tm_finish();
    }

    // 10. Lower rank.
    if (s->source == UD_TM_SRC_TOW_APPROX) {
        if (s->quality == 0 && c.source == UD_TM_SRC_ASSIST && !curEpochValid) {
            UD_TM_data.time_flags |= UD_TM_TF_UTC_RECALC;
            TM_updateHistory();
            tm_takeEpoch(s);
            if (c.tow_ms != UD_TM_TOW_UNKNOWN)
                c.tow_ms += 1000u;
            c.quality = s->quality;
            return tm_finish();
        }
        if (c.source == UD_TM_SRC_NONE) {
            // Must be taken before tm_takeEpoch overwrites the epoch it is measured from.
            UD_TM_data.delta_epoch = UD_TM_GetDeltaEpoch3(s->epoch_ms, s->epoch_sub, c.epoch_ms, c.epoch_sub);
            tm_takeEpoch(s);
            return 1;
        }
        // At an unchanged epoch there is nothing to propagate. Otherwise the current time moves to
        // the offer's epoch, and only an offer of quality 2 or more is good enough to check it.
        if (s->epoch_ms != c.epoch_ms) {
            UD_TM_data.time_flags |= UD_TM_TF_UTC_RECALC;
            TM_updateHistory();
            TM_propagateTime(s->epoch_ms, s->epoch_sub);
            if (s->quality >= 2)
                TM_checkTime(s);
        }
    }
    // 11.
    TM_update_deltas();
    return 1;
}

// ------------------------------------------------------------------ UTC

void TM_UTCcorr(void) {
    TM_INTERNAL& t = TM_internal_data;
    const UD_TM_time& c = UD_TM_data.current;
    const SDB_UTC* u = SDB_GetUtcPtr();
    bool fromDb = u && u->source != SDB_UTC_SOURCE_DEFAULTS && u->rx_tow_s != -1;
    int16_t ls, lsf, wnlsf, dn;
    double a0 = 0.0, a1 = 0.0;
    uint32_t tot = 0;
    uint16_t wnt = 0;
    if (fromDb) {
        ls = u->dt_ls;
        lsf = u->dt_lsf;
        // Only the low 8 bits are kept; tm_wrap8 later finds the nearest full week.
        wnlsf = (int16_t)(u->wn_lsf & 0xFF);
        dn = (int16_t)u->dn;
        a0 = u->a0;
        a1 = u->a1;
        tot = u->tot;
        wnt = u->wn_t;
    } else {
        ls = TM_DEFAULT_LEAP_NOW;
        lsf = TM_DEFAULT_LEAP_FUTURE;
        wnlsf = TM_DEFAULT_LEAP_WEEK;
        dn = TM_DEFAULT_LEAP_DAY;
    }
    double off = (double)ls + a0;
    if (a1 != 0.0 && c.tow_ms != UD_TM_TOW_UNKNOWN) {
        // Signed time since the reference, the 8-bit week difference wrapped.
        double weeks = c.week == UD_TM_WEEK_UNKNOWN ? 0.0 : (double)tm_wrap8(c.week & 0xFF, wnt & 0xFF);
        // With the current week one after the reference, a time of week of 1000 s and a reference
        // of 600000 s, the elapsed time is 1000 - 600000 + 604800 = 5800 s. An unknown week counts
        // as no difference.
        off += a1 * ((double)c.tow_ms / 1000.0 - (double)tot + weeks * 604800.0);
    }
    t.utc_offset = off;
    t.leap_now = ls;
    t.leap_future = lsf;
    t.leap_week = wnlsf;
    t.leap_day = dn;
    // The recalculation request is cleared only for database values; with the defaults it stays
    // set, so it remains pending until real data is there.
    if (fromDb) {
        UD_TM_data.time_flags |= UD_TM_TF_UTC_DB;
        UD_TM_data.time_flags &= (uint16_t)~UD_TM_TF_UTC_RECALC;
    } else {
        UD_TM_data.time_flags &= (uint16_t)~UD_TM_TF_UTC_DB;
    }
}

// Fills the calendar from the stamp and the stored leap second values. These are copied into the
// result as well, so that TM_UTCtoGPS can turn it back.
void TM_GPStoUTC(UD_UTC_calendar* out, const UD_TM_time* s) {
    if (!out || !s)
        return;
    TM_INTERNAL& t = TM_internal_data;
    out->leap_day = (uint16_t)t.leap_day;
    out->leap_now = t.leap_now;
    out->leap_future = t.leap_future;
    out->leap_week = (uint16_t)t.leap_week;
    out->utc_offset = t.utc_offset;

    const bool weekKnown = s->week != UD_TM_WEEK_UNKNOWN;
    int64_t w = weekKnown ? s->week : 0;
    int64_t tt;
    bool leapKnown = weekKnown;
    if (s->tow_ms == UD_TM_TOW_UNKNOWN) {
        // Without a time of week the calendar runs on a substitute that advances one second per
        // call and wraps after a week; offset and leap event are left out.
        tt = t.fallback_ms;
        t.fallback_ms = (int32_t)((t.fallback_ms + 1000) % MS_WEEK);
        out->utc_offset = 0.0;
        leapKnown = false;
    } else {
        tt = s->tow_ms;
    }

    // Leap second: the event is the end of UTC day DN of week WN_LSF, at GPS
    // time DN days + dtLS s into that week. An inserted second is shown as
    // 23:59:60 for its whole duration.
    int64_t inserted = 0;
    double applied = out->utc_offset;
    const int64_t n = (int64_t)t.leap_future - t.leap_now;
    if (leapKnown && n != 0) {
        int64_t evWeeks = tm_wrap8(t.leap_week & 0xFF, (int32_t)(w & 0xFF));
        // With leap_day 7 and offsets 17 and 18, seen from the week after WN_LSF, ev is -604800000
        // + 604800000 + 17000 = 17000 ms. The inserted second lasts from 17000 to 17999, and the
        // new offset holds from 18000.
        int64_t ev = evWeeks * MS_WEEK + (int64_t)t.leap_day * MS_DAY + (int64_t)t.leap_now * 1000;
        if (tt >= ev + n * 1000) {
            out->utc_offset += (double)n;
            applied = out->utc_offset;
        } else if (n > 0 && tt >= ev) {
            // Counted as second 59 of the day plus the inserted seconds; the
            // offset in force stays the one before the event.
            applied = out->utc_offset + (double)n;
            // At 17500 ms the offset of 18 s gives 23:59:59.5 of the day before, and the added
            // 1000 ms make it 23:59:60.5.
            inserted = n * 1000;
            UD_TM_data.time_flags |= UD_TM_TF_LEAP_NOW;
        }
    }

    // Rounded to the nearest millisecond, as the offset may carry a fraction from a0 and a1.
    int64_t u = tt - KRN_ClampI64(std::floor(applied * 1000.0 + 0.5));
    while (u < 0) {
        u += MS_WEEK;
        // Week 0 is not lowered further, so the day number below stays positive.
        if (w > 0)
            w--;
    }
    while (u >= MS_WEEK) {
        u -= MS_WEEK;
        w++;
    }

    // Week 0, day 0 gives 6, the GPS epoch of 6 January 1980.
    int64_t nd = 7 * w + u / MS_DAY + 6;   // day number, 1 January 1980 = 1
    int32_t year = 1980;
    for (;;) {
        int64_t len = tm_leapYear(year) ? 366 : 365;
        if (nd <= len)
            break;
        nd -= len;
        year++;
    }
    int i = 0;
    // Stops at December, which takes whatever days remain.
    for (; i < 11; ++i) {
        int64_t md = tm_mdays[i] + ((i == 1 && tm_leapYear(year)) ? 1 : 0);
        if (nd <= md)
            break;
        nd -= md;
    }
    out->month = (uint16_t)(i + 1);
    out->day = (uint16_t)nd;
    // 0 is Sunday, the day GPS weeks begin.
    out->weekday = (uint16_t)(u / MS_DAY);
    int64_t rem = u % MS_DAY;
    out->hour = (uint16_t)(rem / 3600000);
    out->minute = (uint16_t)((rem % 3600000) / 60000);
    // Milliseconds within the minute, not the second; they reach 60000 and above during an
    // inserted second.
    out->ms = (uint32_t)(rem % 60000 + inserted);
    UD_TM_data.time_flags &= (uint16_t)~UD_TM_TF_LEAP_NOW;
    out->year = (uint16_t)(year % 100);
}

// Days from 6 January 1980 to the given date (Gregorian).
static int64_t tm_daysSinceEpoch(int32_t y, int32_t month, int32_t day) {
    int64_t days = 0;
    for (int32_t k = 1980; k < y; ++k)
        days += tm_leapYear(k) ? 366 : 365;
    for (int32_t m = 1; m < month && m <= 12; ++m)
        days += tm_mdays[m - 1] + ((m == 2 && tm_leapYear(y)) ? 1 : 0);
    return days + day - 6;
}

void TM_UTCtoGPS(const UD_UTC_calendar* cal, uint16_t* week, uint32_t* tow_ms) {
    if (!cal || !week || !tow_ms)
        return;
    int32_t y = (int32_t)cal->year + 2000;
    // Two-digit years 80 to 99 mean 1980 to 1999 and 00 to 79 mean 2000 to 2079: 85 becomes 2085
    // and then 1985.
    if (y >= 2080)
        y -= 100;
    int64_t days = tm_daysSinceEpoch(y, cal->month, cal->day);
    // UTC milliseconds since the GPS epoch; a reading of 23:59:60 counts as
    // the first second of the next day with the offset before the event.
    int64_t utc = days * MS_DAY + (int64_t)cal->hour * 3600000 + (int64_t)cal->minute * 60000 +
                  (int64_t)cal->ms;
    int64_t leap = cal->leap_now;
    if (cal->leap_future != cal->leap_now && cal->ms < 60000) {
        int64_t w = (utc + leap * 1000) / MS_WEEK;
        int64_t evWeek = w + tm_wrap8(cal->leap_week & 0xFF, (int32_t)(w & 0xFF));
        int64_t evEnd = evWeek * MS_WEEK + (int64_t)cal->leap_day * MS_DAY;
        int64_t n = (int64_t)cal->leap_future - cal->leap_now;
        // With offsets 17 and 18, midnight after the event takes 18 and gives 18000 ms, while
        // 23:59:60.5 keeps 17 and gives 17500 ms, the reverse of TM_GPStoUTC. A removed second
        // brings the change forward by that second.
        if (utc >= evEnd + (n < 0 ? n * 1000 : 0))
            leap = cal->leap_future;
    }
    int64_t g = utc + leap * 1000;
    // Times before the GPS epoch become week 0, time 0 instead of wrapping in the unsigned
    // results.
    if (g < 0)
        g = 0;
    *week = (uint16_t)(g / MS_WEEK);
    *tow_ms = (uint32_t)(g % MS_WEEK);
}

// Takes the full year and applies no leap seconds, unlike TM_UTCtoGPS, so the result stays in the
// time scale of the input.
void UD_TM_YYMMDD_HHMMMS_to_GPS(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                                uint16_t minute, uint16_t ms_in_minute, uint16_t* week,
                                uint32_t* tow_ms) {
    if (!week || !tow_ms)
        return;
    // Modified Julian Day of the date by the Gregorian rule (a century year
    // is a leap year only when divisible by 400), counted in 400-year eras
    // of years starting in March.
    const int64_t m = month >= 1 && month <= 12 ? month : 1;
    // January and February belong to the year before, which puts the leap day at the end of the
    // counted year.
    const int64_t y = (int64_t)year - (m <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days since 1 March: the integer formula yields the uneven month lengths, 0 for March and
    // (153 + 2) / 5 = 31 for April.
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 6 January 1980 the era is 4 and doe is 138737, so 584388 + 138737 - 678881 = 44244, the
    // day subtracted below as the start of week 0.
    const int32_t mjd = (int32_t)(era * 146097 + doe - 678881);
    double f = (((double)ms_in_minute / 60000.0 + minute) / 60.0 + hour) / 24.0;
    int32_t d = mjd - 44244;
    // A date before the GPS epoch stays in week 0 and leaves a negative day count in k.
    int32_t wk = d >= 0 ? d / 7 : 0;
    int32_t k = d - 7 * wk;
    *week = (uint16_t)wk;
    *tow_ms = KRN_ClampU32(std::floor(((double)k + f) * 86400000.0 + 0.5));
}
