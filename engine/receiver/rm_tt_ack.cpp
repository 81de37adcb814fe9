// PPS acknowledgement 0x070D: the UTC second of the acknowledged pulse is
// published as 0x0216 (packed UTC date, time and milliseconds).
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "rm_tt.h"
#include "ud_tm.h"

namespace {
// The pulse times' own buffers: no other sender can take them.
QBP_RING_DEFINE(ppsRing, 4, RM_TT_PPS_TIME_WORDS, QBPMSG_PPS_TIME);
}  // namespace

void RM_TT_handlePPS_ack(QbpMsg* m) {
    if (!m || qbp_total_words(m) < 6)
        return;
    const uint32_t pulse = qbp_get32(m, 4);
    // A pulse never commanded (before the first edge the chip was given)
    // has no time accurate enough to publish.
    if (!RM_TT_data.pps_sent || (int32_t)(pulse - (uint32_t)RM_TT_data.pps_first_ms) < 0)
        return;
    UD_TM_time t;
    // No GPS time at the pulse: nothing to publish.
    if (!UD_TM_GpsTimeAtEpoch(&t, pulse, 0) || t.tow_ms == UD_TM_TOW_UNKNOWN ||
        t.week == UD_TM_WEEK_UNKNOWN)
        return;
    t.tow_ms += 500u;
    if (t.tow_ms > 604799999u) {
        t.tow_ms -= UD_TM_MS_PER_WEEK;
        t.week++;
    }
    UD_UTC_calendar cal{};
    UD_TM_gps_to_utc(&cal, &t);
    cal.ms -= cal.ms % 1000u;
    uint16_t* p = RM_TT_data.pps_msg;
    QBP_InitQbpMsg(p, RM_TT_PPS_TIME_WORDS, QBPMSG_PPS_TIME, QBP_PORT_NAV);
    p[3] = UD_TM_UTC_to_YYMMDD(&cal);
    p[4] = UD_TM_UTC_to_HHMM(&cal);
    p[5] = UD_TM_UTC_to_MS(&cal);
    (void)QBP_RingSend(&ppsRing, p);
}
