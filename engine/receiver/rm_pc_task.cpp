// Power control entries the navigation task calls directly: the chip's
// duty-cycling notices and interval navigation (an object of its own, so
// tests of the navigation task can record them).
#include "rm_pc.h"

#include <cstring>

#include "krn_trace.h"
#include "nav_config.h"
#include "nav_state.h"
#include "rm_aq.h"
#include "rm_core.h"
#include "rm_gc.h"
#include "rm_nv.h"
#include "sdb_core.h"
#include "ud_tm.h"
#include "user_hooks.h"

// Decides when the receiver may sleep between fixes and prepares for the wake-up. Each update
// turns the current GPS time into seconds, notes the window start and first fix in RM_PC_data, and
// refreshes the ephemeris state. Once the fix or wait time has run out, it stores Doppler hints
// for the wake-up and then sends the sleep command. The ephemeris pass has to come before the
// sleep, because the shortest validity it stores caps the sleep length. Duty-cycling notices take
// a separate path that just stores a word and raises a flag.
#define PC_SECONDS_PER_WEEK 604800u
#define PC_EPHE_GOOD_LEFT 7200u
#define PC_WAKE_WORDS 16

void RM_PC_processTrackerDutyCyclingInfo(QbpMsg* msg) {
    if (!msg)
        return;
    if (msg[QBP_W_ID] != QBPMSG_TRACKER_DC_INFO_1 && msg[QBP_W_ID] != QBPMSG_TRACKER_DC_INFO_2)
        return;
    if (msg[QBP_W_PLEN] < 1)
        return;
    RM_PC_data.info = msg[QBP_HDR_WORDS];
    RM_PC_data.tracker_flags |= RM_PC_TR_INFO;
}

void RM_PC_IT_UpdateEpheCollectionRequest(uint32_t now) {
    uint16_t good = 0;
    uint16_t withEphe = 0;
    // Stays at this maximum when no satellite has ephemeris, and the sleep cap then has no effect.
    uint32_t minLeft = 0xFFFFFFFFu;
    for (uint16_t prn = 1; prn <= 32; ++prn) {
        uint32_t left = DB_getEpheTimeLeft(prn);
        if (left > 0) {
            withEphe++;
            if (left < minLeft)
                minLeft = left;
        }
        RM_SV_direction dir;
        memset(&dir, 0, sizeof dir);
        int32_t dop[2] = {0, 0};
        // Without a direction or Doppler the satellite still counts in withEphe and minLeft, but
        // not in good.
        if (RM_AQ_sv.direction(prn, &dir) == 0xFFFE || RM_AQ_sv.doppler(prn, dop) == 0xFFFE)
            continue;
        // The elevation is in milliradians, so the limit is 30 degrees. A lower satellite counts
        // if its Doppler is positive, meaning it is approaching.
        if ((dir.elevation > 523.5987755982989 || dop[0] > 0) && left > PC_EPHE_GOOD_LEFT)
            good++;
    }
    RM_PC_data.min_ephe_validity = minLeft;
    // A running request ends once five satellites are good. A new one starts at once below four
    // ephemerides, otherwise after a pause scaled by the shortest validity: 7200 s left gives 600
    // s, 3600 s gives 300 s.
    if (RM_PC_data.it_flags & RM_PC_IT_EPHE) {
        if (good >= 5)
            RM_PC_data.it_flags &= (uint16_t)~RM_PC_IT_EPHE;
    } else if (withEphe < 4 ||
               (good < 5 && now - RM_PC_data.ephe_request_time >= minLeft * 600u / 7200u)) {
        RM_PC_data.it_flags |= RM_PC_IT_EPHE;
        RM_PC_data.ephe_request_time = now;
    }
}

void RM_PC_IT_SendSleep(void) {
    uint32_t period = CF_IT_data.sleep_time;
    uint32_t s;
    if ((CF_IT_data.control & 1u) && period != 0) {
        UD_UTC_calendar cal;
        memset(&cal, 0, sizeof cal);
        UD_TM_GetUTCTime(&cal);
        uint32_t u = (uint32_t)cal.hour * 3600u + (uint32_t)cal.minute * 60u + cal.ms / 1000u;
        // Aims 3 s ahead of the next multiple of period in the UTC day. With period 30, u = 45
        // leaves 15 and sleeps 12; u = 55 leaves 5, too short, so it skips one period and sleeps
        // 32.
        s = period - u % period;
        if (s < 7)
            s = s + period - 3;
        else
            s = s - 3;
        if (Trace_LogLevel & TRACE_POWER)
            QPOS_DbgMsgF("Time to sleep:%lu utc seconds:%lu", (unsigned long)s,
                         (unsigned long)(cal.ms / 1000u));
    } else {
        s = period;
    }
    // Wakes 60 s before the first ephemeris expires: 1800 s left caps the sleep at 1740 s.
    uint32_t minLeft = RM_PC_data.min_ephe_validity;
    if (minLeft - 60u < s)
        s = minLeft - 60u;
    if (Trace_LogLevel & TRACE_POWER)
        QPOS_DbgMsgF("Time to sleep:%lu utc Min_good_ephe_validity:%lu", (unsigned long)s,
                     (unsigned long)minLeft);
    RM_EV_handleControlStop();
    USER_pause_kavex();
    RM_GC_sendCmd(0, RM_GC_CMD_SLEEP, (int32_t)s);
    UD_TM_Init();
}

void RM_PC_IT_SendNVLGF(uint32_t now) {
    uint32_t t = now + CF_IT_data.sleep_time;
    uint16_t week = (uint16_t)(t / PC_SECONDS_PER_WEEK);
    uint32_t tow = (t % PC_SECONDS_PER_WEEK) * 1000u;
    uint16_t w = 0;
    for (uint16_t prn = 1; prn <= 32 && w < PC_WAKE_WORDS; ++prn) {
        int32_t d = RM_AQ_sv.scheduled_doppler(prn, week, tow);
        if (d == 0x7FFFFFFF)
            continue;
        // The high byte holds the Doppler rounded to 256 Hz, the low byte the PRN. For d = 1500000
        // mHz and PRN 5, 1500 + 128 = 0x065C, which gives 0x0605.
        RM_NV_data.nvram[RM_NV_NV_W_SATS + w] = (uint16_t)(((uint32_t)(d / 1000 + 128) & 0xFF00u) | prn);
        ++w;
    }
    RM_NV_update(1);
}

void RM_PC_IT_update(void) {
    const CF_IT_DATA& it = CF_IT_data;
    if (it.sleep_time == 0)
        return;
    const UD_TM_time& cur = UD_TM_data.current;
    if (cur.week == UD_TM_WEEK_UNKNOWN || cur.tow_ms == UD_TM_TOW_UNKNOWN)
        return;
    uint32_t now = cur.tow_ms / 1000u + (uint32_t)cur.week * PC_SECONDS_PER_WEEK;
    uint16_t& f = RM_PC_data.it_flags;
    if (!(f & RM_PC_IT_WINDOW) && it.wait_time != 0) {
        RM_PC_data.window_start = now;
        f |= RM_PC_IT_WINDOW;
    }
    if ((NavState.mode & NAV_MODE_FIX_VALID) && !(f & RM_PC_IT_FIX)) {
        RM_PC_data.first_fix_time = now;
        f |= RM_PC_IT_FIX;
    }
    RM_PC_IT_UpdateEpheCollectionRequest(now);
    // An open ephemeris request keeps the receiver awake through the first 60 s of the window.
    if ((f & RM_PC_IT_EPHE) && now - RM_PC_data.window_start <= 60u)
        return;
    int sleep;
    // After a fix fix_time alone decides; before it, wait_time does, and without a started window
    // there is no sleep.
    if (f & RM_PC_IT_FIX)
        sleep = now - RM_PC_data.first_fix_time >= it.fix_time;
    else
        sleep = (f & RM_PC_IT_WINDOW) && now - RM_PC_data.window_start >= it.wait_time;
    if (!sleep)
        return;
    RM_PC_IT_SendNVLGF(now);
    RM_PC_IT_SendSleep();
}
