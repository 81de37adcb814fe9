// Power control and duty cycling.
#include "rm_pc.h"

#include <cstring>

#include "krn_clamp.h"
#include "krn_trace.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_state.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "rm_core.h"
#include "rm_gc.h"
#include "sbas_interface.h"
#include "sdb_core.h"

// Saves power in two ways: it spaces out satellite searches when the fix confidence is high, and
// it switches the tracker's duty cycling on or off. RM_PC_trackHandler drives both by advancing
// the search counters that RM_PC_isAcqEnabled consumes, then collecting reasons against duty
// cycling. A single reason switches it off; none switches it on or adjusts its on-time. One
// command at a time is remembered and repeated until the info word confirms it, and each decision
// is reported in a debug message.
RM_PC_DATA RM_PC_data;
QBP_RING_FITS(RM_PC_DEBUG_WORDS, QBP_EPOCH_RING_WORDS);

// Waiting time in handler calls, indexed by confidence; 0 means no restriction. The last entry is
// reached only as the successor of index 10.
const uint16_t SEDC_time[12] = {0, 0, 0, 1, 5, 15, 60, 120, 150, 180, 200, 210};

#define PC_DEBUG_SUBID 34
#define PC_MODEL_A 2710
#define PC_MODEL_B 2711
#define PC_EPHE_LEFT_MIN 7169u
#define PC_SATS_MIN 5
#define PC_PDOP_MAX 6.0
#define PC_THRESHOLD_MIN 20
#define PC_STRONG_CN0 32
#define PC_FIX_SETTLE 4
#define PC_RESEND_EVERY 4
#define PC_POWER_OFF_TIME 500

// Valid for 1 to 32 only; other values would shift outside the 32-bit word.
static inline uint32_t prn_bit(uint16_t prn) { return 1u << (prn - 1); }

static int dc_configured(void) { return CF_AL_data.tracker_dc != 0 || CF_AL_data.search_dc != 0; }

// Limited to 10 because RM_PC_isAcqEnabled also reads entry k + 1 of the 12-entry table.
static uint16_t confidence(void) {
    uint16_t k = NavState.lgf_confidence;
    return k > 10 ? (uint16_t)10 : k;
}

void RM_PC_init(void) {
    memset(&RM_PC_data, 0, sizeof RM_PC_data);
    RM_PC_data.power_state = 9;
    QBP_InitQbpMsg(RM_PC_data.debug_msg, RM_PC_DEBUG_WORDS, QBPMSG_DEBUG_DATA, QBP_PORT_NAV);
    RM_PC_data.debug_msg[3] = PC_DEBUG_SUBID;
}

void RM_PC_Start(void) {
    RM_PC_data.it_flags = 0;
    RM_PC_data.blocked_mask = 0;
    RM_PC_data.granted_mask = 0;
}

void RM_PC_trackHandler(void) {
    RM_PC_acqTrackHandler();
    RM_PC_tracker_dc_update();
}

void RM_PC_set_dutycycle(uint16_t value) { RM_PC_data.dutycycle = value; }
void RM_PC_sleep(void) { RM_PC_data.power_state = 2; }
void RM_PC_powerSleep(void) { RM_PC_data.power_state = 2; }
void RM_PC_stop(void) { RM_PC_data.power_state = 4; }
// The state is treated as a set of bits: state 2 asked with 6 returns 2.
uint16_t RM_PC_checkStatus(uint16_t bits) { return (uint16_t)(bits & RM_PC_data.power_state); }
void RM_PC_update(void) {}

// ---- acquisition duty cycling ----

void RM_PC_acqTrackHandler(void) {
    // Counters run only while searches are restricted. Otherwise everything is cleared, so a new
    // restriction starts with a full wait.
    if (dc_configured() && SEDC_time[confidence()] != 0) {
        RM_PC_data.sbas_epochs++;
        RM_PC_data.gps_epochs++;
    } else {
        RM_PC_data.blocked_mask = 0;
        RM_PC_data.granted_mask = 0;
        RM_PC_data.sbas_epochs = 0;
        RM_PC_data.gps_epochs = 0;
    }
}

// A query with side effects: a grant restarts the wait, so ask only when a search will follow. At
// confidence 5 the table gives 15 and then 60: a GPS satellite not yet granted is allowed from
// count 16, which resets the count for the others too. When the count reaches 61 without a grant,
// the granted mask is cleared and satellites served before may have another turn.
uint16_t RM_PC_isAcqEnabled(uint16_t prn) {
    uint16_t k = confidence();
    uint16_t c = SEDC_time[k];
    if (!dc_configured() || c == 0)
        return 1;
    if (prn >= 1 && prn <= 32) {
        uint32_t b = prn_bit(prn);
        uint16_t n = RM_PC_data.gps_epochs;
        if (SEDC_time[k + 1] < n)
            RM_PC_data.granted_mask = 0;
        if (c < n && !(RM_PC_data.granted_mask & b)) {
            RM_PC_data.gps_epochs = 0;
            RM_PC_data.blocked_mask &= ~b;
            RM_PC_data.granted_mask |= b;
            return 1;
        }
        RM_PC_data.blocked_mask |= b;
        return 0;
    }
    if (prn >= 120 && prn <= 138) {
        // All numbers from 120 to 138 share one counter and wait twice as long: with 15 the first
        // grant comes at count 31.
        if (2u * c >= RM_PC_data.sbas_epochs)
            return 0;
        RM_PC_data.sbas_epochs = 0;
        return 1;
    }
    return 1;
}

void RM_PC_setSearchState(uint16_t state) {
    if (state == 0) {
        RM_PC_data.tracker_flags &= (uint16_t)~RM_PC_TR_SEARCHING;
    } else if (state == 1) {
        RM_PC_data.tracker_flags |= RM_PC_TR_SEARCHING;
        // Switches off at once and does not wait for the next update, where the searching flag
        // keeps it off.
        RM_PC_tracker_dc_switch_off((uint16_t)(RM_PC_data.info & 0x2000u));
    }
}

// ---- tracker duty cycling ----

void RM_PC_tracker_dc_send_cmd(uint16_t code, uint16_t value) {
    // An identical command still awaiting confirmation is not sent again here; repeats are left to
    // RM_PC_tracker_dc_resend_cmd. A different command replaces the remembered one.
    if ((RM_PC_data.tracker_flags & RM_PC_TR_OUTSTANDING) && RM_PC_data.last_code == code &&
        RM_PC_data.last_value == value)
        return;
    RM_GC_sendCmd(0, code, value);
    RM_PC_data.last_code = code;
    RM_PC_data.last_value = value;
    RM_PC_data.tracker_flags |= RM_PC_TR_OUTSTANDING;
}

void RM_PC_tracker_dc_resend_cmd(void) {
    // Counts calls, one per update with a command outstanding, and repeats the command on the
    // fourth.
    if (++RM_PC_data.resend_count >= PC_RESEND_EVERY) {
        RM_GC_sendCmd(0, RM_PC_data.last_code, RM_PC_data.last_value);
        RM_PC_data.resend_count = 0;
    }
}

void RM_PC_tracker_dc_complete_cmd(uint16_t info) {
    int kind;
    if (RM_PC_data.last_code == RM_GC_CMD_TRACKER_DC_ON)
        kind = (info & 0x4000u) != 0;
    else if (RM_PC_data.last_code == RM_GC_CMD_TRACKER_DC_OFF)
        kind = (info & 0x4000u) == 0;
    else
        kind = 0;
    // Confirmed when bit 0x4000 matches on or off, the low nine bits equal those sent, and bit
    // 0x2000 is not set in both words. For ON with 0x2064, info 0x6064 is not enough, but 0x4064
    // completes it.
    if (!kind || (info & 0x1FFu) != (RM_PC_data.last_value & 0x1FFu) ||
        (info & RM_PC_data.last_value & 0x2000u))
        return;
    RM_PC_data.tracker_flags &= (uint16_t)~RM_PC_TR_OUTSTANDING;
    RM_PC_data.last_code = 0;
    RM_PC_data.resend_count = 0;
}

uint16_t RM_PC_tracker_dc_update_power_on_time(uint16_t counter, uint16_t target) {
    uint16_t e = RM_PC_data.power_on_time;
    // Goes down by 20 on every fourth count but up in one step. From 100 with target 40, counts 4,
    // 8 and 12 give 80, 60 and 40; from 90 with target 80 the step to 70 is lifted back to 80.
    if (counter % 4 == 0 && target < e && e >= 20)
        e = (uint16_t)(e - 20);
    if (e < target)
        e = target;
    uint16_t changed = e != RM_PC_data.power_on_time;
    RM_PC_data.power_on_time = e;
    return changed;
}

void RM_PC_tracker_dc_switch_on(const RM_PC_navstate* record, uint16_t bit) {
    uint16_t thr = record->threshold;
    if (RM_PC_data.tracker_flags & RM_PC_TR_ON) {
        // Once on, the time is adjusted only when the info word has bit 0x8000 set, and a command
        // goes out only if the value changed. Weaker signals get a longer time.
        if (!(RM_PC_data.info & 0x8000u))
            return;
        RM_PC_data.refresh_count++;
        uint16_t target = thr > 30 ? 40 : thr < 25 ? 180 : 80;
        if (RM_PC_tracker_dc_update_power_on_time(RM_PC_data.refresh_count, target))
            RM_PC_tracker_dc_send_cmd(RM_GC_CMD_TRACKER_DC_ON, (uint16_t)(bit | RM_PC_data.power_on_time));
        return;
    }
    // Starts with a longer time than the refresh targets and lets later refreshes reduce it. Below
    // 25 the present value is kept, which is 500 after a switch-off.
    if (thr > 30)
        RM_PC_data.power_on_time = 100;
    else if (thr >= 25)
        RM_PC_data.power_on_time = 200;
    RM_PC_tracker_dc_send_cmd(RM_GC_CMD_TRACKER_DC_ON, (uint16_t)(bit | RM_PC_data.power_on_time));
    RM_PC_data.tracker_flags |= RM_PC_TR_ON;
}

void RM_PC_tracker_dc_switch_off(uint16_t bit) {
    // A non-zero bit sends the command even if duty cycling was not on. The state below is reset
    // either way, so the next switch-on starts afresh.
    if ((RM_PC_data.tracker_flags & RM_PC_TR_ON) || bit)
        RM_PC_tracker_dc_send_cmd(RM_GC_CMD_TRACKER_DC_OFF, bit);
    RM_PC_data.tracker_flags &= (uint16_t)~RM_PC_TR_ON;
    RM_PC_data.power_on_time = PC_POWER_OFF_TIME;
    RM_PC_data.refresh_count = 0;
}

void RM_PC_tracker_dc_get_navstate(RM_PC_navstate* out) {
    memset(out, 0, sizeof *out);
    uint16_t channels = CF_AL_data.channels;
    if (channels > 16)
        channels = 16;
    uint16_t strong = 0;
    uint32_t levels = 0;
    for (uint16_t ch = 0; ch < channels; ++ch) {
        uint16_t prn = (uint16_t)(MP_QT_flags(ch) & 0xFFu);
        // Only GPS satellites whose channel is marked in the reported mask count.
        if (prn < 1 || prn > 32 || !(NavState.reported_mask & (1u << ch)))
            continue;
        out->sats++;
        if (DB_getEpheTimeLeft(prn) > PC_EPHE_LEFT_MIN)
            out->sats_ephe++;
        uint16_t cn0 = (uint16_t)(MP_QT_data[MP_QT_ENTRY(ch) + MP_QT_W_CN0] & 0xFFu);
        if (cn0 >= PC_STRONG_CN0)
            strong++;
        else
            levels |= 1u << cn0;
    }
    if (strong >= PC_SATS_MIN) {
        out->threshold = PC_STRONG_CN0;
    } else if (levels != 0) {
        uint16_t counted = strong;
        // Looks for the level that completes five, going down from the strongest. With three
        // strong satellites and levels 30, 27 and 22, the threshold becomes 27. If five are not
        // reached, the lowest level found remains.
        for (int l = 31; l >= 0 && counted < PC_SATS_MIN; --l) {
            if (levels & (1u << l)) {
                out->threshold = (uint16_t)l;
                counted++;
            }
        }
    }
    out->pdop_value = NavState.dop[1];
    // The limited integer is for the debug message; the decision uses the unrounded value.
    out->pdop = (uint16_t)KRN_ClampU32(NavState.dop[1] > 65535.0 ? 65535.0 : NavState.dop[1]);
}

void RM_PC_tracker_dc_update(void) {
    uint16_t reasons = 0;
    RM_PC_navstate nav;
    memset(&nav, 0, sizeof nav);
    nav.pdop = 50;
    int16_t model = CF_AL_data.tracker_dc_caps;
    // For other models only this reason is reported and no command is sent, but the debug message
    // still goes out.
    if (model != PC_MODEL_A && model != PC_MODEL_B) {
        reasons = 0x001;
    } else {
        if (RM_PC_data.tracker_flags & RM_PC_TR_INFO) {
            RM_PC_tracker_dc_complete_cmd(RM_PC_data.info);
            RM_PC_data.tracker_flags &= (uint16_t)~RM_PC_TR_INFO;
        }
        if (CF_AL_data.tracker_dc == 0)
            reasons |= 0x002;
        if (RM_PC_data.tracker_flags & RM_PC_TR_SEARCHING)
            reasons |= 0x004;
        if (EXT_SBAS_interface.SBAS_is_running && EXT_SBAS_interface.SBAS_is_running())
            reasons |= 0x008;
        // When bit 0x2000 appears, the settling count starts again, as it does when the fix is
        // lost.
        if ((RM_PC_data.prev_info ^ RM_PC_data.info) & 0x2000u) {
            if (RM_PC_data.info & 0x2000u)
                RM_PC_data.fix_count = 0;
            RM_PC_data.prev_info = RM_PC_data.info;
        }
        if (NavState.mode & NAV_MODE_FIX_VALID) {
            // The first four updates with a valid fix still count as a reason against; the fifth
            // is the first that can switch on.
            if (RM_PC_data.fix_count < PC_FIX_SETTLE) {
                RM_PC_data.fix_count++;
                reasons |= 0x200;
            }
        } else {
            reasons |= 0x010;
            RM_PC_data.fix_count = 0;
        }
        RM_PC_tracker_dc_get_navstate(&nav);
        if (nav.sats < PC_SATS_MIN)
            reasons |= 0x020;
        if (nav.sats_ephe < PC_SATS_MIN)
            reasons |= 0x040;
        if (nav.pdop_value > PC_PDOP_MAX)
            reasons |= 0x080;
        if (nav.threshold < PC_THRESHOLD_MIN)
            reasons |= 0x100;
        uint16_t bit = (uint16_t)(RM_PC_data.info & 0x2000u);
        if (reasons)
            RM_PC_tracker_dc_switch_off(bit);
        else
            RM_PC_tracker_dc_switch_on(&nav, bit);
        // Runs after the decision, so a command sent in this update already counts as the first of
        // the four calls before a repeat.
        if (RM_PC_data.tracker_flags & RM_PC_TR_OUTSTANDING)
            RM_PC_tracker_dc_resend_cmd();
    }
    uint16_t* m = RM_PC_data.debug_msg;
    m[RM_PC_DBG_W_REASONS] = reasons;
    m[RM_PC_DBG_W_INFO] = RM_PC_data.info;
    m[RM_PC_DBG_W_REFRESH] = RM_PC_data.refresh_count;
    m[RM_PC_DBG_W_POWER_ON] = RM_PC_data.power_on_time;
    m[RM_PC_DBG_W_SATS] = nav.sats;
    m[RM_PC_DBG_W_EPHE] = nav.sats_ephe;
    m[RM_PC_DBG_W_THRESHOLD] = nav.threshold;
    m[RM_PC_DBG_W_PDOP] = nav.pdop;
    (void)QBP_RingSend(&QBP_epochRing, m);
}
