// Time transfer: the measurement-phase shift 0x0703 that aligns the chip's
// epoch with the GPS second, and the PPS timing 0x0708, each once per clock
// correction of a fix.
#include "rm_tt.h"

#include <cmath>
#include <cstring>

#include "krn_clamp.h"
#include "nav_config.h"
#include "rm_core.h"
#include "rm_gc.h"
#include "rm_xo.h"
#include "ud_tm.h"

void RM_TT_init(void) { memset(&RM_TT_data, 0, sizeof RM_TT_data); }

double RM_TT_Current_offset(void) {
    const UD_TM_time& c = UD_TM_data.current;
    return (double)(c.tow_ms % 1000u) + c.tow_frac;
}

// Chip milliseconds per true millisecond.
static double tt_scale(void) { return RM_RF_data.ms_scale * UD_TM_L1_HZ / (UD_TM_L1_HZ - (double)xo.offset); }

void RM_TT_setMeasPhase(void) {
    if (!(RM_TT_data.flags & RM_TT_PHASE_DUE))
        return;
    const double s = tt_scale();
    double a = RM_TT_Current_offset();
    if (a > 500.0)
        a -= 1000.0;
    double x = std::fmod(s * (a + 1000.0), 1000.0);
    if (x > 500.0)
        x -= 1000.0;
    int32_t e = (int16_t)KRN_ClampI32(std::trunc(x / -s));
    if (x < 0.0)
        e += 1;
    if (e < -30)
        e = -30;
    if (e > 30)
        e = 30;
    if (e != 0)
        RM_GC_sendDelay((int16_t)e);
    RM_TT_data.flags &= (uint16_t)~RM_TT_PHASE_DUE;
}

void RM_TT_setPPS(void) {
    if (!(RM_TT_data.flags & RM_TT_PPS_DUE))
        return;
    const UD_TM_time& c = UD_TM_data.current;
    if (c.uncertainty >= 50000u)
        return;
    // Without counts per millisecond the edge cannot be placed within its
    // millisecond: wait for a later fix (the flag stays set).
    if (RM_RF_data.sub_per_ms <= 0)
        return;
    const double s = tt_scale();
    const double n = (double)RM_RF_data.sub_per_ms;
    double g = 1000.0 - RM_TT_Current_offset() + (double)CF_AN_data / 1e6;
    if (g < 0.0)
        g += 1000.0;
    const double k = 1.0 / s;
    const double t = g * k;
    uint32_t whole = KRN_ClampU32(std::trunc(t));
    int16_t sub = (int16_t)KRN_ClampI32(std::trunc(n * (t - (double)whole) + 0.5));
    if (sub >= RM_RF_data.sub_per_ms) {
        sub = (int16_t)(sub - RM_RF_data.sub_per_ms);
        whole += 1;
    }
    const int32_t edge = (int32_t)((uint32_t)c.epoch_ms + whole);
    RM_TT_data.pps_epoch_ms = edge;
    if (!RM_TT_data.pps_sent) {
        RM_TT_data.pps_first_ms = edge;
        RM_TT_data.pps_sent = 1;
    }
    const uint16_t periodMs = (uint16_t)KRN_ClampU32(std::trunc(1000.0 * k));
    const uint16_t periodSub = (uint16_t)KRN_ClampU32(std::trunc((1000.0 * k - (double)periodMs) * n));
    RM_GC_sendPps(edge, sub, periodMs, periodSub);
    RM_TT_data.flags &= (uint16_t)~RM_TT_PPS_DUE;
}
