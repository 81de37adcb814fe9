// Chip real-time clock: the write of the current GPS time with its chip
// epoch (0x070A), the read back (0x070B) turned into a time stamp of source
// 4 with a drift-rate correction and an uncertainty that grows with the
// elapsed time, and the host clock set from GPS UTC after a fix.
#include "rm_rtc.h"

#include <cmath>
#include <cstring>

#include "krn_clamp.h"
#include "krn_time.h"
#include "krn_trace.h"
#include "krn_upcalls.h"
#include "nav_config.h"
#include "nav_state.h"
#include "rm_core.h"
#include "rm_gc.h"
#include "rm_xo.h"
#include "sdb_sf.h"

// Ties the chip clock to GPS time and later recovers GPS time from it. On the way out, the current
// time is copied to write_stamp, the flags are set and a message is sent; periodic, improved-time,
// forced and erase triggers share this path. On the way back, the written time is advanced by the
// elapsed chip and RTC time, corrected for drift, given an uncertainty and offered to the time
// module. Both directions share RM_RO_data, where read_stamp.uncertainty also serves as the mark a
// new time must beat to cause a write.
RM_RO_DATA RM_RO_data;
RM_RO_WRITEMSG RM_RO_writemsg;

#define RO_MS_PER_WEEK 604800000u
#define RO_SEC_PER_WEEK 604800u

// ------------------------------------------------------------ arithmetic

RM_RO_RTC RM_RO_RTC_Diff(RM_RO_RTC a, RM_RO_RTC b) {
    // Expects a to be the later time, since the seconds are unsigned and would wrap. For 10 s 100
    // ticks minus 8 s 200 ticks, the ticks become -100 + 32768 = 32668 and the borrow leaves 1 s.
    RM_RO_RTC r;
    int32_t ticks = (int32_t)a.ticks - (int32_t)b.ticks;
    uint32_t borrow = 0;
    if (ticks < 0) {
        ticks += 32768;
        borrow = 1;
    }
    r.ticks = (uint16_t)ticks;
    r.seconds = a.seconds - b.seconds - borrow;
    return r;
}

void RM_RO_RTC2Tow(RM_RO_RTC rtc, RM_RO_TOW* out) {
    if (!out)
        return;
    // The shift divides by 32768, and the product fits 32 bits for every 16-bit tick count. 16385
    // ticks give 500 ms, with the remaining 0.03 ms going to frac.
    const uint32_t ms = ((uint32_t)rtc.ticks * 1000u) >> 15;
    out->weeks = (uint16_t)(rtc.seconds / RO_SEC_PER_WEEK);
    out->tow_ms = (rtc.seconds % RO_SEC_PER_WEEK) * 1000u + ms;
    out->frac = (double)rtc.ticks * 1000.0 / 32768.0 - (double)ms;
}

RM_RO_TOW RM_RO_AddTow(RM_RO_TOW t, RM_RO_TOW d) {
    RM_RO_TOW r;
    uint32_t carry = 0;
    r.frac = t.frac + d.frac;
    if (r.frac > 1.0) {
        r.frac -= 1.0;
        carry = 1;
    } else if (r.frac < 0.0) {
        r.frac += 1.0;
        // Adding 0xFFFFFFFF in unsigned arithmetic takes one millisecond away.
        carry = 0xFFFFFFFFu;
    }
    r.tow_ms = t.tow_ms + d.tow_ms + carry;
    uint16_t weekCarry = 0;
    // One subtraction is enough when both inputs are below a week, and their sum still fits 32
    // bits.
    if (r.tow_ms >= RO_MS_PER_WEEK + 1u) {
        r.tow_ms -= RO_MS_PER_WEEK;
        weekCarry = 1;
    }
    r.weeks = (uint16_t)(t.weeks + d.weeks + weekCarry);
    return r;
}

RM_RO_TOW RM_RO_SubtractTow(RM_RO_TOW t, RM_RO_TOW d) {
    RM_RO_TOW r;
    uint32_t borrow = 0;
    r.frac = t.frac - d.frac;
    if (r.frac < 0.0) {
        r.frac += 1.0;
        borrow = 1;
    }
    uint16_t weekBorrow = 0;
    // Summed in 64 bits so that the borrow cannot wrap. Week 10 at 0 ms minus 5 ms gives week 9 at
    // 604799995 ms.
    const uint64_t sub = (uint64_t)d.tow_ms + borrow;
    if ((uint64_t)t.tow_ms < sub) {
        r.tow_ms = (uint32_t)((uint64_t)t.tow_ms + RO_MS_PER_WEEK - sub);
        weekBorrow = 1;
    } else {
        r.tow_ms = (uint32_t)((uint64_t)t.tow_ms - sub);
    }
    r.weeks = (uint16_t)(t.weeks - d.weeks - weekBorrow);
    return r;
}

// A non-negative number of milliseconds as a time-of-week value.
static RM_RO_TOW ro_fromMs(double ms) {
    RM_RO_TOW r;
    // Rounding down keeps frac non-negative for negative input too, which a negative drift
    // correction produces. -2.25 becomes frac 0.75, 604799997 ms and week 0xFFFF; adding that to
    // 10000 ms in RM_RO_AddTow wraps the week back to 0 and leaves 9997.75 ms.
    const double whole = std::floor(ms);
    const int64_t w = KRN_ClampI64(whole);
    r.frac = ms - whole;
    int64_t weeks = w / (int64_t)RO_MS_PER_WEEK;
    int64_t rest = w % (int64_t)RO_MS_PER_WEEK;
    if (rest < 0) {
        rest += RO_MS_PER_WEEK;
        weeks -= 1;
    }
    r.tow_ms = (uint32_t)rest;
    r.weeks = (uint16_t)weeks;
    return r;
}

// ------------------------------------------------------------ state

static void ro_initData(void) {
    memset(&RM_RO_data, 0, sizeof RM_RO_data);
    RM_RO_data.drift = RM_RO_DRIFT_DEFAULT;
    UD_TM_InitStruct(&RM_RO_data.read_stamp, UD_TM_SRC_RTC);
    UD_TM_InitStruct(&RM_RO_data.write_stamp, UD_TM_SRC_RTC);
}

void RM_RO_init(void) {
    ro_initData();
    memset(&RM_RO_writemsg, 0, sizeof RM_RO_writemsg);
}

// The write ring is left alone: a write sent just before (the navigation
// stop's forced write, the erase mask's writes) may still be queued on the
// bus, and the bus carries it by pointer.
void RM_RO_Clear(void) {
    const int16_t drift = RM_RO_data.drift;
    ro_initData();
    if (drift != 0)
        RM_RO_data.drift = drift;
}

void RM_RO_Set_ppm(int16_t drift) { RM_RO_data.drift = drift; }

// ------------------------------------------------------------ write

void RO_send_RTC_write(void) {
    RM_RO_WRITEMSG& wm = RM_RO_writemsg;
    // The two slots alternate, so the message sent before this one stays intact until the next
    // write.
    uint16_t* m = wm.msg[wm.index % 2u];
    wm.index = (wm.index + 1u) % 2u;
    const RM_RO_DATA& d = RM_RO_data;
    const UD_TM_time& s = d.write_stamp;
    QBP_InitQbpMsg(m, RM_RO_WRITE_WORDS, QBPMSG_GC_RTC_WRITE, QBP_PORT_NAV);
    m[RM_GC_RTC_W_FLAGS] = d.flags;
    qbp_put32(m, RM_GC_RTC_W_EPOCH_MS, (uint32_t)s.epoch_ms);
    qbp_put32(m, RM_GC_RTC_W_EPOCH_SUB, s.epoch_sub);
    qbp_put32(m, RM_GC_RTC_W_UNC, s.uncertainty);
    qbp_put32(m, RM_GC_RTC_W_TOW, s.tow_ms);
    // Scaled so that a fraction of 1.0 becomes 0xFFFFFFFF; the read path divides by the same
    // number.
    qbp_put32(m, RM_GC_RTC_W_FRAC, KRN_ClampU32(s.tow_frac * 4294967295.0));
    m[RM_GC_RTC_W_WEEK] = s.week;
    m[RM_GC_RTC_W_CAL] = CF_RC_data.enable ? CF_RC_data.interval : (uint16_t)0;
    qbp_put32(m, RM_GC_RTC_W_RESERVED, d.reserved);
    if (Trace_LogLevel & 0x10000u)
        QPOS_DbgMsgF("Write calibration enable:%u", (unsigned)CF_RC_data.enable);
    RM_GC_sendRtcWrite(m);
}

// Sets the host clock to the current UTC when "Kavex:SetSystemTime" and the
// system-time policy let it (the policy allows it until the engine start
// reads the setting).
static void ro_setHostClock(void) {
    if (KSF_CfgGetBoolean("Kavex:SetSystemTime", 0) == 0 || QPOS_SetSysTime(nullptr) != 0)
        return;
    UD_UTC_calendar cal{};
    UD_TM_GetUTCTime(&cal);
    QPOS_SYSTIME t{};
    t.year = (int16_t)cal.year;
    t.month = (int16_t)cal.month;
    t.weekday = (int16_t)cal.weekday;
    t.day = (int16_t)cal.day;
    t.hour = (int16_t)cal.hour;
    t.minute = (int16_t)cal.minute;
    // There is no separate seconds field: cal.ms counts milliseconds within the minute.
    t.msInMinute = (int32_t)cal.ms;
    QPOS_SetSysTime(&t);
}

void RO_update_write(void) {
    RM_RO_DATA& d = RM_RO_data;
    d.write_stamp = UD_TM_data.current;
    const UD_TM_time& s = d.write_stamp;
    if (s.tow_ms == UD_TM_TOW_UNKNOWN || s.week == UD_TM_WEEK_UNKNOWN || s.epoch_ms == UD_TM_EPOCH_UNSET) {
        // The message still goes out without a usable time, but with the valid flag cleared.
        d.flags &= (uint16_t)~RM_RO_F_TIME_VALID;
    } else {
        // A valid time turns reads back on and ends the state set by RM_RO_RTC_read_enable.
        d.read_disable = 0;
        d.flags &= (uint16_t)~RM_RO_F_READ_ENABLE_CHANGE;
        d.flags |= RM_RO_F_TIME_VALID;
        if (NavState.mode & NAV_MODE_FIX_VALID)
            ro_setHostClock();
    }
    RO_send_RTC_write();
    // Sets the mark that RM_RO_TimeEventHandler compares later times against.
    d.read_stamp.uncertainty = UD_TM_data.current.uncertainty;
}

void RM_RO_trackHandler(void) {
    RM_RO_DATA& d = RM_RO_data;
    d.epoch_count++;
    // 65536 is a multiple of 64, so the spacing holds when the 16-bit counter wraps. The periodic
    // flag is raised just for this one write.
    if (d.epoch_count % 64u == 0) {
        d.flags |= RM_RO_F_PERIODIC;
        RO_update_write();
        d.flags &= (uint16_t)~RM_RO_F_PERIODIC;
    }
}

void RM_RO_TimeEventHandler(void) {
    const UD_TM_time& c = UD_TM_data.current;
    // Times that came from the RTC itself are left out, so the clock is not rewritten from its own
    // reading.
    if (c.source != UD_TM_SRC_RTC && c.source != UD_TM_SRC_RTC_PROP &&
        c.uncertainty < RM_RO_data.read_stamp.uncertainty)
        RO_update_write();
}

void RM_RO_ForceWrite(void) {
    // A forced write would undo a read-enable change, because a valid time clears that flag. The
    // erased flag blocks it until the data is initialised again.
    if (!(RM_RO_data.flags & (RM_RO_F_READ_ENABLE_CHANGE | RM_RO_F_ERASED)))
        RO_update_write();
}

void RM_RO_RTC_read_enable(uint16_t flag) {
    RM_RO_data.read_disable = flag == 0 ? 1 : 0;
    RM_RO_data.flags |= RM_RO_F_READ_ENABLE_CHANGE;
    // Sends directly rather than through RO_update_write, which would clear the change flag and
    // read_disable again when the time is valid.
    RO_send_RTC_write();
}

void RM_RO_RTC_erase_accurate_time(void) {
    RM_RO_data.flags |= RM_RO_F_ERASED;
    // Calls the update itself, since RM_RO_ForceWrite does nothing once the erased flag is set.
    RO_update_write();
}

// ------------------------------------------------------------ read

// Uncertainty (10 ns) of a time carried over `e` of RTC time.
static uint32_t ro_uncertainty(const RM_RO_TOW& e, const QbpMsg* m) {
    const uint16_t status = m[RM_RO_RD_W_STATUS];
    const int32_t p = RM_RO_data.drift;
    // p is in tenths of ppm, q in whole ppm. The bound below keeps q times the elapsed
    // milliseconds within 32 bits.
    const int32_t q = p / 10;
    // With |drift| below 1 ppm (q = 0) no product can overflow: no bound.
    if (e.weeks != 0 || (status & RM_RO_ST_UNTRUSTED) ||
        (q != 0 && e.tow_ms >= RM_RO_UNC_UNKNOWN / (uint32_t)q))
        return RM_RO_UNC_UNKNOWN;
    int64_t u;
    // With drift 100, 60000 ms gives 100 * 60000 / 300 = 20000 units, or 200 us. From 90 s on the
    // other formula applies: 100000 ms gives 10 * 100000 - 30000 = 970000 units.
    if (e.tow_ms <= 89999u)
        u = KRN_ClampI64(std::trunc((double)p * (double)e.tow_ms / 300.0));
    else if (q != 0)
        u = (uint32_t)((uint32_t)q * e.tow_ms - 300u * (uint32_t)p);
    else
        u = -300 * (int64_t)p;
    if (u < 0)
        u = 0;
    u += qbp_get32(m, RM_RO_RD_W_UNC_BASE);
    const uint32_t interval = m[RM_RO_RD_W_CAL_INTERVAL];
    const uint32_t count = qbp_get32(m, RM_RO_RD_W_DRIFT_COUNT);
    // Enough drift samples for the elapsed time cut the uncertainty to a twentieth. With a 10 s
    // interval and 600000 ms elapsed, 60 samples are needed.
    if (interval != 0 && interval < e.tow_ms && count >= e.tow_ms / (interval * 1000u))
        u /= 20;
    // The result stays at or above 2 ppm of the elapsed time, 20000 units for 100000 ms, and at or
    // above 100 units, which is 1 us.
    const int64_t floor2 = KRN_ClampI64(std::trunc(2.0 * (double)e.tow_ms / 10.0));
    if (u < floor2)
        u = floor2;
    if (u < 100)
        u = 100;
    return u >= (int64_t)RM_RO_UNC_UNKNOWN ? RM_RO_UNC_UNKNOWN : (uint32_t)u;
}

void RM_RO_process_rtc_read(QbpMsg* m) {
    if (!m || qbp_total_words(m) < RM_RO_READ_WORDS)
        return;
    RM_RO_DATA& d = RM_RO_data;
    UD_TM_time& st = d.read_stamp;
    UD_TM_InitStruct(&st, UD_TM_SRC_RTC);
    const int32_t epochMs = qbp_get_i32(m, RM_RO_RD_W_EPOCH_MS);
    const uint32_t epochSub = qbp_get32(m, RM_RO_RD_W_EPOCH_SUB);
    // Without a stored host time the stamp carries just the chip epoch, with no GPS time added.
    if (!(m[RM_RO_RD_W_STATUS] & RM_RO_ST_HOST_TIME)) {
        st.epoch_ms = epochMs;
        st.epoch_sub = epochSub;
    } else {
        const int16_t n = RM_RF_data.sub_per_ms;
        // Real milliseconds per nominal chip millisecond, corrected for the oscillator offset.
        const double s = RM_RF_data.ms_scale * UD_TM_L1_HZ / (UD_TM_L1_HZ - (double)xo.offset);
        if (n == 0)
            QPOS_AssertHandler(121, "RO", 3);
        // Without counts per millisecond or a usable scale no time can be
        // carried over: the read offers nothing.
        if (n <= 0 || !std::isfinite(s) || s <= 0.0)
            return;
        const double nd = (double)n;
        // Chip time elapsed since the write (pairs within 65535 ms).
        double dms = (nd - (double)m[RM_RO_RD_W_WRITE_SUB]) / nd * s +
                     UD_TM_GetDeltaEpoch3(qbp_get_i32(m, RM_RO_RD_W_PAIR_A), qbp_get32(m, RM_RO_RD_W_PAIR_A + 2),
                                          qbp_get_i32(m, RM_RO_RD_W_PAIR_B), qbp_get32(m, RM_RO_RD_W_PAIR_B + 2)) *
                         s;
        RM_RO_TOW dd;
        const double whole = std::floor(dms);
        dd.tow_ms = (uint16_t)KRN_ClampI32(whole);
        dd.frac = dms - whole;
        dd.weeks = 0;
        RM_RO_TOW t;
        t.frac = (double)qbp_get32(m, RM_RO_RD_W_FRAC) / 4294967295.0;
        t.tow_ms = qbp_get32(m, RM_RO_RD_W_TOW);
        t.weeks = m[RM_RO_RD_W_WEEK];
        // t is now the written time plus the chip-counter part. The RTC difference e is added
        // next, and the sub-millisecond part at the read instant is taken off last.
        t = RM_RO_AddTow(t, dd);

        RM_RO_RTC rd{qbp_get32(m, RM_RO_RD_W_READ_SEC), m[RM_RO_RD_W_READ_TICKS]};
        RM_RO_RTC wr{qbp_get32(m, RM_RO_RD_W_WRITE_SEC), m[RM_RO_RD_W_WRITE_TICKS]};
        RM_RO_TOW e;
        RM_RO_RTC2Tow(RM_RO_RTC_Diff(rd, wr), &e);

        const uint32_t count = qbp_get32(m, RM_RO_RD_W_DRIFT_COUNT);
        // Without samples there is no average to divide by, so the RTC difference stays
        // uncorrected.
        if (count != 0) {
            const int32_t sum = qbp_get_i32(m, RM_RO_RD_W_DRIFT_SUM);
            const double a = (double)sum / (double)count;
            if (Trace_LogLevel & 0x10000u)
                QPOS_DbgMsgF("DRIFT SUM:%li DRIFT_COUNT:%lu ave:%lf interval:%u", (long)sum, (unsigned long)count, a,
                             (unsigned)m[RM_RO_RD_W_CAL_INTERVAL]);
            // r is the relative rate error of the RTC. With nd = 32768, s = 1 and an average of
            // 20, r is 0.00002, so 600000 ms elapsed is lengthened by 12 ms.
            const double r = (a / 1e6 + 1.0) * s * 32768.0 / nd - 1.0;
            const double c = (double)e.weeks * 604800000.0 * r + (double)e.tow_ms * r;
            e = RM_RO_AddTow(e, ro_fromMs(c));
        }
        const uint32_t u = ro_uncertainty(e, m);
        t = RM_RO_AddTow(t, e);
        RM_RO_TOW sub{(nd - (double)m[RM_RO_RD_W_READ_SUB]) / nd * s, 0, 0};
        t = RM_RO_SubtractTow(t, sub);

        st.quality = 5;
        st.epoch_ms = epochMs;
        st.epoch_sub = epochSub;
        st.flags |= UD_TM_FLAG_EPOCH_VALID;
        st.tow_ms = t.tow_ms;
        st.tow_frac = t.frac;
        st.week = t.weeks;
        st.uncertainty = u;
    }
    // With reads disabled the stamp is still filled in but not offered. The offer is a copy, so
    // UD_TM_SetTime cannot alter read_stamp.
    if (d.read_disable == 0) {
        UD_TM_time offer = st;
        UD_TM_SetTime(&offer);
        if (m[RM_RO_RD_W_STATUS] & RM_RO_ST_HOST_TIME)
            sdb_WeekGiven(st.week, UD_TM_WREF_CLOCK);   // the chip's own week
    }
}
