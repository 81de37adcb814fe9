// Time keeping: the current GPS time stamp, its getters and epoch
// arithmetic, the host-clock seed at start, clock corrections, UTC calendar
// words and the user-data debug message.
#include "ud_tm.h"

#include <cmath>

#include "krn_time.h"
#include "krn_trace.h"
#include "krn_clamp.h"
#include "nav_state.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "qbp_msg.h"
#include "qpos_kernel.h"
#include "qposlib.h"
#include "rm_core.h"
#include "rm_nv.h"
#include "rm_tt.h"
#include "tm_conv.h"
#include "ud_up.h"

// Keeps one current GPS time stamp tied to a chip epoch, and derives UTC, differences and
// projected times from it. New stamps enter through UD_TM_SetTime, which checks range and week
// before ranking, while UD_TM_SetMsCorrection shifts the current stamp in place; both then raise a
// time event measured against the old stamp. A second part turns 10-bit weeks into full ones near
// the best-ranked reference: the engine's own week, or weeks noted from the clock or stored state.
// UD_TM_Init must run before UD_TM_Start, as the host seed is built on the current stamp.
UD_TM_DATA UD_TM_data;
uint16_t UD_DBG_data[UD_DBG_WORDS];

// One ms beyond a full week, so these two saturation values never coincide with a real difference,
// which lies within -604800000 to 604800000.
static const int32_t TM_FAR_AHEAD = 604800001;
static const int32_t TM_FAR_BEHIND = -604800001;

// With UD_TM_SRC_NONE the stamp is blanked to the unknown markers. With another source it starts
// as a copy of the current time, so a caller need only overwrite what it has measured. Uncertainty
// and quality are reset either way and must be filled in by the caller.
void UD_TM_InitStruct(UD_TM_time* s, uint16_t source) {
    if (!s)
        return;
    if (source == UD_TM_SRC_NONE) {
        s->epoch_ms = UD_TM_EPOCH_UNSET;
        s->epoch_sub = UD_TM_SUB_UNSET;
        s->host_ms = (int32_t)QPOS_getms();
        s->flags = 0;
        s->tow_ms = UD_TM_TOW_UNKNOWN;
        s->tow_frac = 0.0;
        s->week = UD_TM_WEEK_UNKNOWN;
    } else {
        const UD_TM_time& c = UD_TM_data.current;
        s->epoch_ms = c.epoch_ms;
        s->epoch_sub = c.epoch_sub;
        s->host_ms = c.host_ms;
        s->flags = c.flags;
        s->tow_ms = c.tow_ms;
        s->tow_frac = c.tow_frac;
        s->week = c.week;
    }
    s->uncertainty = UD_TM_UNC_UNKNOWN;
    s->quality = 0;
    s->source = source;
}

void UD_TM_Init(void) {
    if (Trace_LogLevel & TRACE_TIME)
        QPOS_DbgMsgF("UD_TM_Init(void)");
    UD_TM_InitStruct(&UD_TM_data.current, UD_TM_SRC_NONE);
    TM_clearInternalData();
    UD_TM_data.time_flags = 0;
    UD_TM_weekRank = 0xFFFFu;
}

void UD_TM_Start(void) {
    if (Trace_LogLevel & TRACE_TIME)
        QPOS_DbgMsgF("UD_TM_Start(void)");
    uint16_t& nv = RM_NV_data.nvram[RM_NV_NVRAM_VALIDITY_WORD];
    uint16_t& fsh = RM_NV_data.flash[RM_NV_FLASH_VALIDITY_WORD];
    // When neither store carries the bit, this start only sets it in both and seeds no time. A
    // later start that finds the bit in either store goes on to read the host clock.
    if (!(nv & RM_NV_VALID_HOST_TIME) && !(fsh & RM_NV_VALID_HOST_TIME)) {
        nv |= RM_NV_VALID_HOST_TIME;
        fsh |= RM_NV_VALID_HOST_TIME;
        return;
    }
    QPOS_SYSTIME st;
    if (QPOS_GetSysTime(&st) == -1)
        return;
    // The calendar holds two-digit years of 1980 to 2079; a host clock
    // outside them (one never set reads 1970) has no GPS time.
    const int32_t year = 2000 + (int32_t)st.year;
    if (year < 1980 || year > 2079) {
        KRN_TraceF("WARNING: UD_TM_Start: host time of the year %d refused: outside 1980 to 2079\n", (int)year);
        return;
    }
    // Runs before the leap fields are copied from TM_internal_data below, so the conversion to GPS
    // uses what it leaves there.
    TM_UTCcorr();
    UD_UTC_calendar cal;
    // st.year counts from 2000 and may be negative: -5 gives 1995 above and 95 here.
    cal.year = (uint16_t)(year % 100);
    cal.month = (uint16_t)st.month;
    cal.weekday = (uint16_t)st.weekday;
    cal.day = (uint16_t)st.day;
    cal.hour = (uint16_t)st.hour;
    cal.minute = (uint16_t)st.minute;
    // A negative count would turn into a huge unsigned number, so it is taken as the start of the
    // minute.
    cal.ms = st.msInMinute < 0 ? 0u : (uint32_t)st.msInMinute;
    cal.leap_day = (uint16_t)TM_internal_data.leap_day;
    cal.leap_now = TM_internal_data.leap_now;
    cal.leap_future = TM_internal_data.leap_future;
    cal.leap_week = (uint16_t)TM_internal_data.leap_week;
    cal.utc_offset = TM_internal_data.utc_offset;
    UD_TM_time s;
    // Takes epoch, host ms and flags from the current stamp; week and time of week are replaced on
    // the next line.
    UD_TM_InitStruct(&s, UD_TM_SRC_HOST);
    TM_UTCtoGPS(&cal, &s.week, &s.tow_ms);
    s.tow_frac = 0.0;
    s.uncertainty = UD_TM_UNC_CAP;
    s.quality = 5;
    UD_TM_SetTime(&s);
}

// Both differences are old minus current, so this must run after the current stamp has changed. A
// time moved forward by 20 ms gives dTime = -20, and an old stamp without a week gives
// TM_FAR_BEHIND.
static void tm_raiseTimeEvent(const UD_TM_time& old) {
    int32_t dEpoch = UD_TM_DiffToCurrentEpoch(old.epoch_ms, old.epoch_sub);
    int32_t dTime = UD_TM_DiffToCurrentTime(old.week, old.tow_ms);
    RM_EV_timeUpdated(dEpoch, dTime);
}

bool UD_TM_WeekRefused(uint16_t week, uint16_t source) {
    if (UD_TM_WeekPlausible(week))
        return false;
    KRN_TraceF("WARNING: UD_TM_SetTime: time of source %u refused: week %u is outside weeks %u to %u\n",
               (unsigned)source, (unsigned)week, (unsigned)UD_TM_WEEK_FIRST, (unsigned)UD_TM_WEEK_LAST);
    return true;
}

void UD_TM_SetTime(UD_TM_time* s) {
    if (!s)
        return;
    UD_TM_time& c = UD_TM_data.current;
    // Copied before TM_updateTime can change the current stamp; the event needs the earlier
    // values.
    const UD_TM_time old = c;
    // The unknown marker is larger than a week in ms, so it is exempted by name.
    if (s->tow_ms > UD_TM_MS_PER_WEEK && s->tow_ms != UD_TM_TOW_UNKNOWN) {
        QPOS_AssertHandler(172, "TM", 3);
        return;
    }
    // A week no device can meet (a clock after a power loss, a corrupt
    // frame): the whole stamp is refused, as its time of week comes from
    // the same reading.
    if (s->week != UD_TM_WEEK_UNKNOWN && UD_TM_WeekRefused(s->week, s->source))
        return;
    // A forced stamp replaces the current one whole, bypassing TM_updateTime and the time event.
    if (s->source == UD_TM_SRC_FORCED) {
        QPOS_AssertHandler(190, "TM", 3);
        c = *s;
        return;
    }
    bool rank = true;
    // A clock reading competes only with an unset time or one from storage, assistance, the host
    // or the clock itself. Against other sources it skips ranking, but its epoch can still
    // propagate the current time below.
    if (s->source == UD_TM_SRC_RTC) {
        switch (c.source) {
        case UD_TM_SRC_NONE: case UD_TM_SRC_LGF: case UD_TM_SRC_RTC:
        case UD_TM_SRC_ASSIST: case UD_TM_SRC_HOST:
            break;
        default:
            rank = false;
        }
    }
    if (rank && TM_updateTime(s) != 0) {
        c.host_ms = (int32_t)QPOS_getms();
        tm_raiseTimeEvent(old);
        c.flags &= (uint16_t)~UD_TM_FLAG_PROPAGATE;
        return;
    }
    // A stamp that was not accepted is still useful for its epoch: if propagation was requested,
    // the current time is carried to it and the request is cleared.
    if (s->epoch_ms == UD_TM_EPOCH_UNSET)
        return;
    if (c.flags & UD_TM_FLAG_PROPAGATE) {
        TM_propagateTime(s->epoch_ms, s->epoch_sub);
        c.flags &= (uint16_t)~UD_TM_FLAG_PROPAGATE;
    }
}

int UD_TM_GetTime(UD_TM_time* out) {
    // On a 0 return `out` is left untouched.
    if (!out || UD_TM_data.current.source == UD_TM_SRC_NONE)
        return 0;
    *out = UD_TM_data.current;
    return 1;
}

void UD_TM_GetUTCTime(UD_UTC_calendar* out) {
    if (!out)
        return;
    if (UD_TM_data.time_flags & UD_TM_TF_UTC_RECALC)
        TM_UTCcorr();
    // Rounding is done on a copy, so the current stamp keeps its fraction.
    UD_TM_time t = UD_TM_data.current;
    UD_TM_RoundToMs(&t);
    TM_GPStoUTC(out, &t);
}

void UD_TM_gps_to_utc(UD_UTC_calendar* out, const UD_TM_time* s) {
    TM_GPStoUTC(out, s);
}

uint16_t UD_TM_UTC_to_YYMMDD(const UD_UTC_calendar* c) {
    if (!c)
        return 0;
    // Day in bits 0-4, month in 5-8, year from bit 9: 24-03-15 packs as 12288 + 96 + 15 = 12399.
    return (uint16_t)(((uint32_t)c->year << 9) | ((uint32_t)c->month << 5) | c->day);
}

uint16_t UD_TM_UTC_to_HHMM(const UD_UTC_calendar* c) {
    if (!c)
        return 0;
    // Minute in bits 0-5, hour above: 13:45 packs as 832 + 45 = 877.
    return (uint16_t)(((uint32_t)c->hour << 6) | c->minute);
}

uint16_t UD_TM_UTC_to_MS(const UD_UTC_calendar* c) {
    if (!c)
        return 0;
    return (uint16_t)(c->ms & 0xFFFFu);
}

// Given time minus current time, in ms. With no usable current time the result is 2147483647,
// which is distinct from TM_FAR_AHEAD; an unknown argument gives TM_FAR_BEHIND.
int32_t UD_TM_DiffToCurrentTime(uint16_t week, uint32_t tow_ms) {
    const UD_TM_time& c = UD_TM_data.current;
    if (c.week == UD_TM_WEEK_UNKNOWN || c.tow_ms == UD_TM_TOW_UNKNOWN || c.source == UD_TM_SRC_NONE)
        return 2147483647;
    if (week == UD_TM_WEEK_UNKNOWN || tow_ms == UD_TM_TOW_UNKNOWN)
        return TM_FAR_BEHIND;
    int32_t d = (int32_t)week - (int32_t)c.week;
    if (d >= 2)
        return TM_FAR_AHEAD;
    if (d <= -2)
        return TM_FAR_BEHIND;
    // Across a week end: week 2301 at 500 ms against week 2300 at 604799000 ms gives 604800000 +
    // 500 - 604799000 = 1500.
    int64_t r = (int64_t)d * 604800000 + (int64_t)tow_ms - (int64_t)c.tow_ms;
    if (r <= TM_FAR_BEHIND)
        return TM_FAR_BEHIND;
    if (r > 604800000)
        return TM_FAR_AHEAD;
    return (int32_t)r;
}

double UD_TM_GetDeltaEpoch3(int32_t ms1, uint32_t sub1, int32_t ms2, uint32_t sub2) {
    // Subtracting as unsigned keeps the difference right when the ms counter wraps: -2147483648
    // minus 2147483647 gives 1.
    int32_t dms = (int32_t)((uint32_t)ms1 - (uint32_t)ms2);
    int32_t dsub = (int32_t)(sub1 - sub2);
    double r = (double)dms;
    // Without a sample rate the sub-ms part is dropped instead of dividing by zero.
    if (RM_RF_data.sub_per_ms != 0)
        r += (double)dsub / (double)RM_RF_data.sub_per_ms;
    return r;
}

// Counterpart of UD_TM_DiffToCurrentTime on chip epochs, with the same saturation and the same
// 2147483647 when the current side is not set.
int32_t UD_TM_DiffToCurrentEpoch(int32_t epoch_ms, uint32_t epoch_sub) {
    const UD_TM_time& c = UD_TM_data.current;
    if (c.epoch_ms == UD_TM_EPOCH_UNSET)
        return 2147483647;
    if (epoch_ms == UD_TM_EPOCH_UNSET)
        return TM_FAR_BEHIND;
    int32_t r = KRN_ClampI32(UD_TM_GetDeltaEpoch3(epoch_ms, epoch_sub, c.epoch_ms, c.epoch_sub) + 0.5);
    if (r > 604800000)
        return TM_FAR_AHEAD;
    if (r > TM_FAR_BEHIND)
        return r;
    return TM_FAR_BEHIND;
}

// Adds a signed number of ms. Example: -1.25 on tow_ms 0 and fraction 0.5 leaves fraction 0.25 and
// tow_ms at -1 as signed, which folds to 604799999 of the week before.
void UD_TM_AddMStoTow(double x, UD_TM_time* s) {
    if (!s || s->tow_ms == UD_TM_TOW_UNKNOWN)
        return;   // an unknown time of week stays unknown
    double whole = std::trunc(x);
    s->tow_frac += x - whole;
    // A negative whole part is added modulo 2^32, which the signed reading of tow_ms below relies
    // on.
    s->tow_ms += (uint32_t)KRN_ClampI32(whole);
    if (s->tow_frac < 0.0) {
        s->tow_frac += 1.0;
        s->tow_ms -= 1u;
    }
    if (s->tow_frac >= 1.0) {
        s->tow_frac -= 1.0;
        s->tow_ms += 1u;
    }
    int32_t t = (int32_t)s->tow_ms;
    // One week at most is added or taken away, so the correction must be smaller than a week.
    if (t > 604799999) {
        s->tow_ms -= UD_TM_MS_PER_WEEK;
        if (s->week != UD_TM_WEEK_UNKNOWN)
            s->week++;
    } else if (t < 0) {
        s->tow_ms += UD_TM_MS_PER_WEEK;
        if (s->week != UD_TM_WEEK_UNKNOWN)
            s->week--;
    }
}

// Changes the current stamp directly, without the ranking in TM_updateTime, so the caller decides
// that the correction is to be applied.
void UD_TM_SetMsCorrection(double correction, uint32_t uncertainty, uint16_t source) {
    UD_TM_time& c = UD_TM_data.current;
    const UD_TM_time old = c;
    UD_TM_AddMStoTow(correction, &c);
    c.host_ms = (int32_t)QPOS_getms();
    // Only a position fix moves the anchor: its epoch and uncertainty are saved and the PPS and
    // phase work is marked due.
    if (source == UD_TM_SRC_FIX) {
        RM_TT_data.flags |= (uint16_t)(RM_TT_PPS_DUE | RM_TT_PHASE_DUE);
        TM_internal_data.anchor_epoch_ms = c.epoch_ms;
        TM_internal_data.anchor_epoch_sub = c.epoch_sub;
        TM_internal_data.anchor_uncertainty = uncertainty;
    }
    c.source = source;
    c.uncertainty = uncertainty;
    TM_update_deltas();
    tm_raiseTimeEvent(old);
}

int32_t UD_TM_PlatformEpochToEpoch(void) {
    const UD_TM_time& c = UD_TM_data.current;
    if (!(c.flags & UD_TM_FLAG_EPOCH_VALID))
        return UD_TM_EPOCH_UNSET;
    // Adds the host ms elapsed since the stamp, in unsigned arithmetic so a wrapped host counter
    // does no harm: epoch 5000 stamped at host 100000 reads 5250 at host 100250.
    return (int32_t)((uint32_t)c.epoch_ms + (QPOS_getms() - (uint32_t)c.host_ms));
}

// Projects a copy of the current time to another epoch; the current stamp is not changed. The
// result carries no source, quality or uncertainty, so it can't be passed off as a measured time.
int UD_TM_GpsTimeAtEpoch(UD_TM_time* out, uint32_t epoch_ms, uint32_t epoch_sub) {
    const UD_TM_time& c = UD_TM_data.current;
    if (!out || c.source == UD_TM_SRC_NONE)
        return 0;
    *out = c;
    out->uncertainty = UD_TM_UNC_UNKNOWN;
    out->quality = 0;
    out->source = UD_TM_SRC_NONE;
    const bool forward = (uint32_t)c.epoch_ms < epoch_ms;
    double delta = forward ? UD_TM_GetDeltaEpoch3((int32_t)epoch_ms, epoch_sub, c.epoch_ms, c.epoch_sub)
                           : UD_TM_GetDeltaEpoch3(c.epoch_ms, c.epoch_sub, (int32_t)epoch_ms, epoch_sub);
    // Chip ms become GPS ms here; floor then leaves F in 0 to 1 for the carry or borrow below.
    double dt = delta * TM_epochScale();
    double whole = std::floor(dt);
    uint32_t I = KRN_ClampU32(whole);
    double F = dt - whole;
    out->epoch_ms = (int32_t)epoch_ms;
    out->epoch_sub = epoch_sub;
    if (out->tow_ms == UD_TM_TOW_UNKNOWN)
        return 1;   // only the epoch moves
    // The unknown marker must not be counted up or down, or it would turn into an ordinary week
    // number.
    const bool weekKnown = out->week != UD_TM_WEEK_UNKNOWN;
    if (forward) {
        out->tow_ms += I;
        out->tow_frac += F;
        if (out->tow_frac >= 1.0) {
            out->tow_frac -= 1.0;
            out->tow_ms++;
        }
        if (out->tow_ms > UD_TM_MS_PER_WEEK) {
            out->tow_ms -= UD_TM_MS_PER_WEEK;
            if (weekKnown)
                out->week++;
        }
    } else {
        if (out->tow_ms < I) {
            // Borrows a week: 100 ms less 300 ms becomes 604799800 of the week before.
            out->tow_ms = out->tow_ms + UD_TM_MS_PER_WEEK - I;
            if (weekKnown)
                out->week--;
        } else {
            out->tow_ms -= I;
        }
        // Borrows one ms for the fraction: 0.2 less 0.7 gives 0.5 with tow_ms one lower, or the
        // last ms of the previous week when tow_ms is 0.
        if (out->tow_frac < F) {
            out->tow_frac += 1.0;
            if (out->tow_ms == 0) {
                out->tow_ms = UD_TM_MS_PER_WEEK - 1u;
                if (weekKnown)
                    out->week--;
            } else {
                out->tow_ms--;
            }
        }
        out->tow_frac -= F;
    }
    return 1;
}

// Stamp of the best known full week: the current time, else the newest
// history entry with a week; null without one.
static const UD_TM_time* tm_referenceStamp(void) {
    const UD_TM_time& c = UD_TM_data.current;
    if (c.source != UD_TM_SRC_NONE && c.week != UD_TM_WEEK_UNKNOWN)
        return &c;
    const TM_INTERNAL& t = TM_internal_data;
    int n = t.count < 3 ? t.count : 3;
    for (int k = 0; k < n; ++k) {
        // Walks the three-entry ring backwards from the newest. The added 3 corrects C++'s
        // negative remainder: newest 0 and k 1 give -1, then slot 2.
        const TM_HISTORY& h = t.history[((t.newest - k) % 3 + 3) % 3];
        if (h.stamp.source != UD_TM_SRC_NONE && h.stamp.week != UD_TM_WEEK_UNKNOWN)
            return &h.stamp;
    }
    return nullptr;
}

uint16_t UD_TM_ReferenceWeek(void) {
    const UD_TM_time* s = tm_referenceStamp();
    return s ? s->week : UD_TM_WEEK_UNKNOWN;
}

uint16_t UD_TM_weekRank = 0xFFFFu;
// The noted weeks live outside UD_TM_data, so UD_TM_Init and UD_TM_ForgetWeek leave them in place;
// UD_TM_WeekReferencesInit clears them.
static uint16_t tm_weekClock = UD_TM_WEEK_UNKNOWN;
static uint16_t tm_weekStored = UD_TM_WEEK_UNKNOWN;

void UD_TM_WeekReferencesInit(void) {
    tm_weekClock = UD_TM_WEEK_UNKNOWN;
    tm_weekStored = UD_TM_WEEK_UNKNOWN;
}

uint16_t UD_TM_SourceWeekRank(uint16_t source) {
    switch (source) {
    case UD_TM_SRC_RTC: case UD_TM_SRC_RTC_PROP: case UD_TM_SRC_HOST: case UD_TM_SRC_HOST_PROP:
        return UD_TM_WREF_CLOCK;
    case UD_TM_SRC_LGF:
        return UD_TM_WREF_STORED;
    case UD_TM_SRC_ASSIST: case UD_TM_SRC_ASSIST_PROP: case UD_TM_SRC_FORCED:
        return UD_TM_WREF_OWN;
    default:
        // Tells UD_TM_OwnWeekRank to fall back on UD_TM_weekRank, as such a source brings no week
        // of its own.
        return 0xFFFFu;
    }
}

uint16_t UD_TM_OwnWeekRank(void) {
    const UD_TM_time* s = tm_referenceStamp();
    if (!s)
        return 0xFFFFu;
    const uint16_t r = UD_TM_SourceWeekRank(s->source);
    if (r != 0xFFFFu)
        return r;
    // A time made from another keeps the rank of the week it was given.
    return UD_TM_weekRank != 0xFFFFu ? UD_TM_weekRank : (uint16_t)UD_TM_WREF_OWN;
}

bool UD_TM_NoteWeekReference(uint16_t week, uint16_t rank) {
    if (!UD_TM_WeekPlausible(week))
        return false;
    // The latest clock week simply replaces the former one, whereas a stored week must agree with
    // the clock's cycle and only moves forward.
    if (rank == UD_TM_WREF_CLOCK) {
        tm_weekClock = week;
        return true;
    }
    if (rank != UD_TM_WREF_STORED || UD_TM_WeeksContradict(tm_weekClock, week))
        return false;
    // The newest stored week: the device ran at least until then.
    if (tm_weekStored == UD_TM_WEEK_UNKNOWN || week > tm_weekStored)
        tm_weekStored = week;
    return true;
}

uint16_t UD_TM_NotedWeek(uint16_t rank) {
    if (rank == UD_TM_WREF_CLOCK)
        return tm_weekClock;
    // Checked again on reading, since the clock week may be noted after the stored one: a stored
    // 1200 is withheld once the clock says 2300.
    if (rank == UD_TM_WREF_STORED)
        return UD_TM_WeeksContradict(tm_weekClock, tm_weekStored) ? UD_TM_WEEK_UNKNOWN : tm_weekStored;
    return UD_TM_WEEK_UNKNOWN;
}

uint16_t UD_TM_ExtendWeekRanked(uint16_t week10, uint16_t* rank) {
    uint16_t ref = UD_TM_WEEK_UNKNOWN;
    uint16_t best = UD_TM_WREF_GUESS;
    const uint16_t own = UD_TM_ReferenceWeek();
    // The engine's own week is tried first; a noted week displaces it only with a strictly higher
    // rank, so ties keep the own week. If that came from storage (rank 1) and the clock noted 2300
    // (rank 2), the reference is 2300 and the 10-bit week 250 becomes 2298.
    if (UD_TM_WeekPlausible(own)) {
        ref = own;
        best = UD_TM_OwnWeekRank();
    }
    const uint16_t noted[2] = {UD_TM_NotedWeek(UD_TM_WREF_CLOCK), UD_TM_NotedWeek(UD_TM_WREF_STORED)};
    const uint16_t ranks[2] = {UD_TM_WREF_CLOCK, UD_TM_WREF_STORED};
    for (int k = 0; k < 2; ++k)
        if (noted[k] != UD_TM_WEEK_UNKNOWN && (ref == UD_TM_WEEK_UNKNOWN || ranks[k] > best)) {
            ref = noted[k];
            best = ranks[k];
        }
    if (rank)
        *rank = ref == UD_TM_WEEK_UNKNOWN ? (uint16_t)UD_TM_WREF_GUESS : best;
    // With no reference the fixed cycle is assumed: 250 gives 2 * 1024 + 250 = 2298.
    if (ref == UD_TM_WEEK_UNKNOWN)
        return (uint16_t)(UD_TM_DEFAULT_WEEK_CYCLES * 1024 + (week10 & 1023));
    return UD_TM_ExtendWeekNear(week10, ref);
}

uint16_t UD_TM_ExtendWeek(uint16_t week10) { return UD_TM_ExtendWeekRanked(week10, nullptr); }

void UD_TM_ForgetWeek(void) {
    UD_TM_data.current.week = UD_TM_WEEK_UNKNOWN;
    UD_TM_data.time_flags &= (uint16_t)~UD_TM_TF_WEEK_KNOWN;
    // The history must be cleared too, or tm_referenceStamp would hand the forgotten week back
    // from there.
    for (TM_HISTORY& h : TM_internal_data.history)
        h.stamp.week = UD_TM_WEEK_UNKNOWN;
    UD_TM_weekRank = 0xFFFFu;
}

void UD_TM_MoveWeek(uint16_t week, uint16_t source) {
    UD_TM_time& c = UD_TM_data.current;
    if (c.week == UD_TM_WEEK_UNKNOWN || c.week == week || !UD_TM_WeekPlausible(week))
        return;
    const UD_TM_time old = c;
    // The difference is modulo 65536, so moves backwards work as well: 2300 to 1276 gives 64512,
    // and a history week of 2299 becomes 1275. Shifting entries by the same amount keeps their
    // spacing.
    const uint16_t d = (uint16_t)(week - c.week);
    c.week = week;
    for (TM_HISTORY& h : TM_internal_data.history)
        if (h.stamp.week != UD_TM_WEEK_UNKNOWN)
            h.stamp.week = (uint16_t)(h.stamp.week + d);
    // The UTC correction depends on the week, so the next UD_TM_GetUTCTime is made to redo it.
    UD_TM_data.time_flags |= UD_TM_TF_UTC_RECALC;
    TM_sayWeekMove("UD_TM_MoveWeek", &old, &c, source);
    // A move of two weeks or more reaches the event as one of the TM_FAR values, not as its true
    // size.
    tm_raiseTimeEvent(old);
}

void UD_TM_RoundToMs(UD_TM_time* s) {
    if (!s || s->tow_ms == UD_TM_TOW_UNKNOWN)
        return;
    if (s->tow_frac >= 0.5) {
        // Rounding up may end the week: 604799999 with fraction 0.6 becomes 0 of the next week.
        if (++s->tow_ms >= UD_TM_MS_PER_WEEK) {
            s->tow_ms -= UD_TM_MS_PER_WEEK;
            if (s->week != UD_TM_WEEK_UNKNOWN)
                s->week++;
        }
    }
    s->tow_frac = 0.0;
}

void UD_DBG_init(void) {
    QBP_InitQbpMsg(UD_DBG_data, UD_DBG_WORDS, QBPMSG_DEBUG_DATA, 3);
    // UD_DBG_send does not write this word or the header, so UD_DBG_init has to run before the
    // first send.
    UD_DBG_data[3] = 7;
}

void UD_DBG_send(void) {
    QPOSLIB_DBL_dbl2qbp(UD_DBG_data + 4, (NavState.mode & NAV_MODE_FIX_VALID) ? 4.0 : 100.0);
    QPOSLIB_DBL_dbl2qbp(UD_DBG_data + 7, UD_UP_data.uncertainty);
    // Sent in the stamp's 10 ns units; an unknown uncertainty goes out as 4294967295.
    QPOSLIB_DBL_dbl2qbp(UD_DBG_data + 10, (double)UD_TM_data.current.uncertainty);
    UD_DBG_data[16] = UD_TM_data.current.source;
    (void)QBP_RingSend(&QBP_epochRing, UD_DBG_data);
}
