// Acquisition search planning.
#include "rm_aq.h"

#include <cstring>

#include "krn_clamp.h"
#include "krn_trace.h"
#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_state.h"
#include "rm_core.h"
#include "rm_gc.h"
#include "rm_pc.h"
#include "rm_xo.h"
#include "sdb_core.h"
#include "ud_tm.h"
#include "ud_up.h"

// Decides which satellites to search for, how wide in Doppler and code phase and how sensitively,
// and sends the requests through the RM_GC buffers. Handlers for tracking updates, acquisition
// success and acquisition failure pick the PRNs, then use a single, background or broad request.
// They share one state word per PRN in RM_AQ_data, which records whether a search is pending, the
// step it used and whether it ignored predictions. RM_AQ_stop sets these words to their starting
// value, so it has to run before any planning.
RM_AQ_DATA RM_AQ_data;

// The position in this table is the search step, which also indexes the sensitivity tables.
// Entries of 0xFFFF end the scan, as no 16-bit value exceeds them.
const uint16_t AQ_dopplerUncertainties[16] = {
    30, 90, 250, 9000, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
const uint16_t AQ_codephaseUncertainties[16] = {
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
const uint16_t AQ_sensitivities[16] = {
    0xBC00, 0xB800, 0xB800, 0xF000, 0xE000, 0x8000, 0xFFFF, 0xFFFF,
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x8000, 0x8000};
// Differs from AQ_sensitivities only at step 0, where 0xB800 replaces 0xBC00.
const uint16_t AQ_reacqSensitivities[16] = {
    0xB800, 0xB800, 0xB800, 0xF000, 0xE000, 0x8000, 0xFFFF, 0xFFFF,
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x8000, 0x8000};
// Entries 0 to 4 are the widths tried in turn after failures. Background searches index the same
// table by step, so step 14 gives 5000 Hz.
const uint16_t AQ_failureDopplerUncList[16] = {
    0, 80, 150, 1000, 5000, 0xFFFF, 0xFFFF, 0xFFFF,
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 5000, 5000};

// (C/N0 limit in dB-Hz, sensitivity mask).
static const uint16_t limit_mask[3][2] = {{16, 0xF800}, {22, 0xF000}, {50, 0xE000}};

#define AQ_BROAD_STEP 4
#define AQ_BG_STEP 14
#define AQ_PRIORITY_UNKNOWN 6
#define AQ_PRIORITY_BG 60
#define AQ_HOT_DR_LIMIT 185

#define AQ_SV_ENTRIES                                                                      \
    {RM_SV_get_vis_sats_mask,      RM_SV_get_vis_validity_mask,   RM_SV_get_doppler,      \
     RM_SV_get_SatelliteDirection, RM_SV_peek_SatelliteDirection, RM_SV_get_code_phase,   \
     RM_SV_clear_relative_pred,    RM_SV_get_scheduled_doppler}
const RM_AQ_SV_CALLS RM_AQ_svDefault = AQ_SV_ENTRIES;
// Predictions are fetched through this replaceable table; the constant copy above keeps the
// original entries.
RM_AQ_SV_CALLS RM_AQ_sv = AQ_SV_ENTRIES;

static void aq_assert(uint16_t line, const char* source) {
    QPOS_AssertHandler(line, source, (uint16_t)(strlen(source) + 1));
}

// PRN 1 is bit 0 and PRN 32 is bit 31. Other values would shift out of range, so callers check the
// PRN first.
static inline uint32_t prn_bit(uint16_t prn) { return 1u << (prn - 1); }

// State word of a GPS PRN; a scratch word for any other PRN handed to the
// public request parts.
static uint16_t& state_of(uint16_t prn) {
    static uint16_t scratch;
    if (prn >= 1 && prn <= 32)
        return RM_AQ_data.state[prn - 1];
    // Cleared on each use, so bits written for one such PRN do not reach the next.
    scratch = 0;
    return scratch;
}

static inline uint16_t qt_prn(uint16_t k) { return (uint16_t)(MP_QT_flags(k) & 0xFFu); }
static inline uint16_t qt_cn0(uint16_t k) {
    return (uint16_t)(MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_CN0] & 0xFFu);
}
static inline uint16_t qt_age(uint16_t k) {
    return (uint16_t)(MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_AGE] & 0xFFu);
}
static inline uint32_t qt_in_track(void) { return qbp_get32(MP_QT_data, MP_QT_W_IN_TRACK); }

static inline int fix_valid(void) { return (NavState.mode & NAV_MODE_FIX_VALID) != 0; }

// Hot means a valid fix, or an earlier fix with dr_count still below the limit: 184 is hot, 185 is
// not.
int RM_AQ_isHot(void) {
    if (fix_valid())
        return 1;
    return !(NavState.mode & NAV_MODE_NO_FIX_YET) && NavState.dr_count < AQ_HOT_DR_LIMIT;
}

static int dc_configured(void) { return CF_AL_data.tracker_dc != 0 || CF_AL_data.search_dc != 0; }

// Sensitivity doubled while duty cycling runs with a confident fix.
static uint16_t dc_sensitivity(uint16_t s) {
    if (dc_configured() && NavState.lgf_confidence >= 7 && (s & 0xE0BFu) != 0)
        return (uint16_t)((uint32_t)s * 2u & 0xF800u);
    return s;
}

// Epoch, reserved word and search kind of a request.
static void fill_epoch(QbpMsg* r) {
    qbp_put32(r, RM_GC_SAT_W_EPOCH, (uint32_t)UD_TM_data.current.epoch_ms);
    r[RM_GC_SAT_W_RESERVED] = 0;
    r[RM_GC_SAT_W_KIND] = (UD_TM_data.current.flags & UD_TM_FLAG_EPOCH_VALID) ? 4 : 0;
}

static void fill_full_range(QbpMsg* r) {
    r[RM_GC_SAT_W_CODE_PHASE] = 0;
    r[RM_GC_SAT_W_WINDOW] = 0xFFFF;
    r[RM_GC_SAT_W_BIT_EDGE] = 0x7FFF;
}

// Division truncates toward zero, and a negative Doppler is stored as two's complement: -1500 mHz
// gives -1 Hz, sent as 0xFFFF.
static uint16_t doppler_hz(int32_t mhz) { return (uint16_t)(int16_t)(mhz / 1000); }

// Saturates instead of wrapping: 70000000 mHz is 70000 Hz and is returned as 65535. A negative
// input turns into a huge unsigned value; -1 also ends at 65535.
static uint16_t unc_hz(int32_t mhz) {
    uint32_t hz = (uint32_t)mhz / 1000u;
    return hz > 0xFFFFu ? (uint16_t)0xFFFF : (uint16_t)hz;
}

void RM_AQ_backgroundInit(void) { RM_AQ_data.bg_control = 3; }

void RM_AQ_stop(void) {
    memset(&RM_AQ_data, 0, sizeof RM_AQ_data);
    // Has to follow the memset, which would otherwise wipe the background control bits.
    RM_AQ_backgroundInit();
    for (int i = 0; i < 32; ++i)
        RM_AQ_data.state[i] = RM_AQ_ST_INITIAL;
}

void RM_AQ_init(void) { RM_AQ_stop(); }

void RM_AQ_startup(void) {
    if (CF_AL_data.acq_mode != 0)
        return;
    if (UD_TM_data.current.flags & UD_TM_FLAG_PROPAGATE)
        return;
    RM_AQ_stop();
    uint32_t vis = RM_AQ_sv.vis_sats_mask();
    for (uint16_t prn = 32; prn >= 1 && vis != 0; --prn) {
        if (!(vis & prn_bit(prn)))
            continue;
        // Taking each handled PRN out of the mask lets the loop end as soon as no visible one is
        // left.
        vis &= ~prn_bit(prn);
        if (RM_PC_isAcqEnabled(prn)) {
            RM_PC_setSearchState(1);
            RM_AQ_setSearch(prn);
        }
    }
}

void RM_AQ_updateXo(int16_t uncertaintyIncrease) {
    // Only marks the event. The next acquisition success sees it and reconsiders the searches.
    if (uncertaintyIncrease > 0)
        RM_AQ_data.event |= RM_AQ_EV_XO;
}

uint16_t RM_AQ_getSearchPriority(uint16_t prn) {
    RM_SV_direction d;
    memset(&d, 0, sizeof d);
    if (RM_AQ_sv.direction(prn, &d) == 0xFFFE || d.elevation <= 0)
        return AQ_PRIORITY_UNKNOWN;
    if (d.elevation > 1570.7963267948965)
        aq_assert(146, "AQ_getSearchPriority");
    // Maps elevation in milliradians, up to a quarter turn, onto 0 to 50: 785 gives 39250 / 1570 =
    // 25, so the priority is 75. Satellites at or below the horizon, or without a direction, get
    // 6.
    int32_t step = (int32_t)d.elevation * 50 / 1570;
    if (step > 50) {
        aq_assert(161, "AQ_getSearchPriority");
        step = 50;
    }
    return (uint16_t)(step + 50);
}

void RM_AQ_setSearchCodephaseParameters(QbpMsg* request, uint16_t prn) {
    // Filled in first so that both early returns leave a complete full-range request.
    fill_full_range(request);
    if (!RM_AQ_isHot() && (state_of(prn) & RM_AQ_ST_FULL_RANGE))
        return;
    RM_AQ_codePhase q;
    q.epoch_ms = (uint32_t)UD_TM_data.current.epoch_ms;
    q.epoch_sub = UD_TM_data.current.epoch_sub;
    q.code_phase = 0;
    q.bit_edge_ms = 0x7FFF;
    q.window = 0xFFFF;
    if (RM_AQ_sv.code_phase(prn, &q) == 0xFFFE)
        return;
    request[RM_GC_SAT_W_CODE_PHASE] = q.code_phase;
    request[RM_GC_SAT_W_WINDOW] = q.window;
    request[RM_GC_SAT_W_BIT_EDGE] = q.bit_edge_ms;
}

// Despite its name this changes state: in the failure case each call moves the PRN to another
// width, so it should be called once per request.
uint16_t RM_AQ_getSearchDopplerUnc(uint16_t prn) {
    int32_t dop[2] = {0, 0};
    if (RM_AQ_sv.doppler(prn, dop) == 0xFFFE)
        return AQ_failureDopplerUncList[4];
    uint16_t& st = state_of(prn);
    uint16_t predicted = unc_hz(dop[1]);
    if (RM_AQ_isHot() || !(st & RM_AQ_ST_FULL_RANGE))
        return predicted;
    // Steps to the next width, wrapping after entry 4, and skips widths below the prediction. With
    // index 1 and a prediction of 200 Hz, entry 2 (150) is skipped and 1000 is returned; the next
    // calls give 5000, then 1000 again.
    uint16_t i = (uint16_t)((st & RM_AQ_ST_FAIL_IDX) + 1);
    if (i > 4)
        i = 0;
    while (i < 4 && AQ_failureDopplerUncList[i] < predicted)
        ++i;
    st = (uint16_t)((st & ~RM_AQ_ST_FAIL_IDX) | i);
    return AQ_failureDopplerUncList[i];
}

uint16_t RM_AQ_getSensitivityId(uint16_t dopplerUncHz, uint16_t windowHalfWidth) {
    // The oscillator uncertainty widens the search as well. 60 Hz plus 40 Hz makes 100, which
    // passes 30 and 90 and stops at 250, so the step is 2.
    uint16_t total = (uint16_t)(dopplerUncHz + xo.uncertainty);
    uint16_t i = 0;
    while (i < 15 && AQ_dopplerUncertainties[i] < total)
        ++i;
    while (i < 15 && AQ_codephaseUncertainties[i] < windowHalfWidth)
        ++i;
    return i;
}

uint16_t RM_AQ_getSensitivity(uint16_t prn, uint16_t dopplerUncHz, uint16_t windowHalfWidth) {
    uint16_t id = RM_AQ_getSensitivityId(dopplerUncHz, windowHalfWidth);
    uint16_t& st = state_of(prn);
    // Bits 8 to 11 hold the step of the latest request. Bits 4 to 7 take the same step only if the
    // request was based on a prediction; RM_AQ_checkAndUpdateAll compares against those.
    st = (uint16_t)((st & ~0x0F00u) | ((id & 0xFu) << RM_AQ_ST_STEP_SHIFT));
    if (fix_valid() || !(st & RM_AQ_ST_FULL_RANGE))
        st = (uint16_t)((st & ~0x00F0u) | ((id & 0xFu) << RM_AQ_ST_PRED_STEP_SHIFT));

    uint32_t gps = (prn >= 1 && prn <= 32) ? prn_bit(prn) : 0;
    // A PRN missing from the ephemeris mask loses the low eleven bits, so 0xBC00 is reduced to
    // 0xB800.
    uint16_t mask = (DB_getMaskEphemeris() & gps) ? 0xFFFF : 0xF800;
    uint16_t ch = MP_QT_searchChannel(prn);
    if (ch < 16) {
        uint16_t cn0 = qt_cn0(ch);
        for (int k = 0; k < 3; ++k) {
            // The limits ascend, so the first one not below the C/N0 applies: 20 passes 16,
            // matches 22 and uses 0xF000. Above 50 no further limit applies.
            if (limit_mask[k][0] >= cn0) {
                mask &= limit_mask[k][1];
                break;
            }
        }
    }
    const uint16_t* table;
    // The reacquisition table applies when a fix existed earlier but is not valid now. The flag
    // records that choice for RM_AQ_getDeepSensitivityMask.
    if (NavState.mode & (NAV_MODE_FIX_VALID | NAV_MODE_NO_FIX_YET)) {
        table = AQ_sensitivities;
        st &= (uint16_t)~RM_AQ_ST_REACQ;
    } else {
        table = AQ_reacqSensitivities;
        st |= RM_AQ_ST_REACQ;
    }
    return dc_sensitivity((uint16_t)(table[id] & mask));
}

void RM_AQ_setSearch(uint16_t prn) {
    if (CF_AL_data.acq_mode == 1)
        return;
    // SBAS PRNs are skipped silently, while any other number outside 1 to 32 raises an assertion.
    if (prn >= 120 && prn <= 138)
        return;
    if (prn < 1 || prn > 32) {
        aq_assert(34, "AQ_setSearch");
        return;
    }
    QbpMsg* r = RM_GC_getSat();
    if (!r) {
        aq_assert(39, "AQ_setSearch");
        return;
    }
    r[RM_GC_SAT_W_PRIORITY] = RM_AQ_getSearchPriority(prn);
    qbp_put32(r, RM_GC_SAT_W_MASK, prn_bit(prn));
    int32_t dop[2] = {0, 0};
    r[RM_GC_SAT_W_DOPPLER] = RM_AQ_sv.doppler(prn, dop) == 0xFFFE ? (uint16_t)0 : doppler_hz(dop[0]);
    // The order matters: the sensitivity step below needs both the window set here and the Doppler
    // uncertainty.
    RM_AQ_setSearchCodephaseParameters(r, prn);
    uint16_t unc = RM_AQ_getSearchDopplerUnc(prn);
    r[RM_GC_SAT_W_DOPPLER_UNC] = unc;
    r[RM_GC_SAT_W_SENSITIVITY] = RM_AQ_getSensitivity(prn, unc, r[RM_GC_SAT_W_WINDOW]);
    fill_epoch(r);
    // Set only once a buffer has been obtained, so a failed request does not leave the PRN marked
    // as pending.
    RM_AQ_data.state[prn - 1] |= RM_AQ_ST_PENDING;
    RM_GC_sendSat(r);
}

uint32_t RM_AQ_getAcqGpsMask(void) {
    uint32_t m = 0;
    for (uint16_t i = 0; i < 32; ++i)
        if (RM_AQ_data.state[i] & RM_AQ_ST_PENDING)
            m |= 1u << i;
    return m;
}

// Selects PRNs whose last step was 0 to 2 and did not use the reacquisition table. When not hot,
// RM_AQ_trackHandler searches these again even if they are pending.
uint32_t RM_AQ_getDeepSensitivityMask(void) {
    if (NavState.mode & NAV_MODE_NO_FIX_YET)
        return 0;
    uint32_t m = 0;
    for (uint16_t i = 0; i < 32; ++i) {
        uint16_t st = RM_AQ_data.state[i];
        if (!(st & RM_AQ_ST_REACQ) && ((st >> RM_AQ_ST_STEP_SHIFT) & 0xFu) < 3)
            m |= 1u << i;
    }
    return m;
}

void RM_AQ_defaultGpsSearch(uint32_t mask) {
    // Callers pass their mask unchecked, and an empty one must neither switch the search state on
    // nor use a buffer.
    if (mask == 0)
        return;
    RM_PC_setSearchState(1);
    QbpMsg* r = RM_GC_getSat();
    if (!r)
        return;
    r[RM_GC_SAT_W_PRIORITY] = AQ_PRIORITY_UNKNOWN;
    r[RM_GC_SAT_W_DOPPLER] = 0;
    r[RM_GC_SAT_W_DOPPLER_UNC] = AQ_failureDopplerUncList[4];
    r[RM_GC_SAT_W_SENSITIVITY] = dc_sensitivity(AQ_sensitivities[AQ_BROAD_STEP]);
    fill_full_range(r);
    fill_epoch(r);
    qbp_put32(r, RM_GC_SAT_W_MASK, mask);
    for (uint16_t i = 0; i < 32; ++i)
        if (mask & (1u << i))
            RM_AQ_data.state[i] = (uint16_t)((RM_AQ_data.state[i] & RM_AQ_ST_RESEARCH) | RM_AQ_ST_INITIAL);
    RM_GC_sendSat(r);
}

void RM_AQ_setBgSearch(uint16_t prn, uint16_t step) {
    if (prn < 1 || prn > 32) {
        aq_assert(111, "AQ_backgroundSearch");
        return;
    }
    if (step > 15)
        step = AQ_BG_STEP;
    QbpMsg* r = RM_GC_getSat();
    if (!r) {
        aq_assert(114, "AQ_backgroundSearch");
        return;
    }
    r[RM_GC_SAT_W_PRIORITY] = AQ_PRIORITY_BG;
    qbp_put32(r, RM_GC_SAT_W_MASK, prn_bit(prn));
    r[RM_GC_SAT_W_DOPPLER] = 0;
    // One ppb of oscillator error is 1.57542 Hz at the GPS L1 frequency. Step 14 with 1000 ppb
    // gives about 6575 Hz; less an oscillator uncertainty of 500, about 6075 Hz is requested. The
    // request is capped at 10000.
    int32_t window = KRN_ClampI32(AQ_failureDopplerUncList[step] + RM_RF_data.tcxo_ppb * 1.57542);
    uint16_t unc = (uint16_t)(window - (int32_t)xo.uncertainty);
    r[RM_GC_SAT_W_DOPPLER_UNC] = unc > 10000 ? (uint16_t)10000 : unc;
    r[RM_GC_SAT_W_SENSITIVITY] = dc_sensitivity(AQ_sensitivities[step]);
    uint16_t& st = RM_AQ_data.state[prn - 1];
    st = (uint16_t)((st & ~0x1F00u) | ((step & 0xFu) << RM_AQ_ST_STEP_SHIFT));
    fill_full_range(r);
    fill_epoch(r);
    st |= RM_AQ_ST_PENDING;
    RM_GC_sendSat(r);
}

static inline uint32_t acq_prn_bit(void) {
    uint16_t prn = qt_prn(16);
    return (prn >= 1 && prn <= 32) ? prn_bit(prn) : 0;
}

// Kind 1 reports an acquisition success and kind 0 a round of failures; other values do nothing.
void RM_AQ_bgUpdate(uint16_t kind) {
    if (kind == 1) {
        RM_AQ_data.bg_mask &= ~acq_prn_bit();
        return;
    }
    if (kind != 0)
        return;
    uint32_t failed = qbp_get32(MP_QT_data, MP_QT_W_ACQ_FAIL);
    RM_AQ_data.bg_mask &= ~failed;
    if (!(RM_AQ_data.bg_control & 1))
        return;
    // A cycle gives each PRN one background turn. It starts over once no background search is
    // outstanding and every pending PRN has had its turn.
    if (RM_AQ_data.bg_mask == 0 && (RM_AQ_getAcqGpsMask() & ~RM_AQ_data.bg_cycle) == 0)
        RM_AQ_data.bg_cycle = 0;
    for (uint16_t prn = 32; prn >= 1; --prn) {
        uint32_t b = prn_bit(prn);
        if (!(failed & b) || (RM_AQ_data.bg_cycle & b))
            continue;
        if (RM_PC_isAcqEnabled(prn)) {
            RM_PC_setSearchState(1);
            RM_AQ_setBgSearch(prn, AQ_BG_STEP);
            RM_AQ_data.bg_mask |= b;
            RM_AQ_data.bg_cycle |= b;
        }
    }
}

void RM_AQ_acqFailureHandler(void) {
    if (CF_AL_data.acq_mode != 0)
        return;
    // Runs first so that failed PRNs given a background search are already in bg_mask. The loop
    // below skips them, which avoids two requests for one failure.
    RM_AQ_bgUpdate(0);
    uint32_t failed = qbp_get32(MP_QT_data, MP_QT_W_ACQ_FAIL);
    uint32_t vis = RM_AQ_sv.vis_sats_mask();
    uint32_t tracked = qt_in_track();
    int hot = RM_AQ_isHot();
    for (uint16_t prn = 32; prn >= 1; --prn) {
        uint32_t b = prn_bit(prn);
        if (!(failed & b) || (RM_AQ_data.bg_mask & b) || !RM_PC_isAcqEnabled(prn))
            continue;
        uint16_t& st = RM_AQ_data.state[prn - 1];
        // A PRN that is not visible and has just failed at the broad step is not retried here;
        // visible ones are retried at any step.
        if ((vis & b) || ((st >> RM_AQ_ST_STEP_SHIFT) & 0xFu) != AQ_BROAD_STEP) {
            if (!hot)
                st ^= RM_AQ_ST_FULL_RANGE;
            if (tracked & b)
                st |= RM_AQ_ST_RESEARCH;
            RM_AQ_setSearch(prn);
        }
    }
}

void RM_AQ_acqSuccessHandler(void) {
    if (CF_AL_data.acq_mode != 0)
        return;
    uint16_t prn = qt_prn(16);
    // Cleared before the calls below, which read the pending marks to decide what is left to
    // search.
    if (prn >= 1 && prn <= 32)
        RM_AQ_data.state[prn - 1] &= (uint16_t)~RM_AQ_ST_PENDING;
    // A restart has already renewed the searches, so the oscillator event needs no separate pass.
    if (RM_AQ_tunnelExitTrigger(0)) {
        RM_AQ_data.event &= (uint16_t)~RM_AQ_EV_XO;
        return;
    }
    RM_AQ_bgUpdate(1);
    if (RM_AQ_data.event & RM_AQ_EV_XO)
        RM_AQ_checkAndUpdateAll();
    if (RM_AQ_getAcqGpsMask() == 0)
        RM_PC_setSearchState(0);
}

uint16_t RM_AQ_checkAndUpdateAll(void) {
    uint32_t cand = RM_AQ_sv.vis_sats_mask() & ~qt_in_track();
    if (CF_AL_data.acq_mode == 1)
        return 1;
    // Returns before the event is cleared, so an oscillator change is still acted on after a later
    // acquisition success.
    if (MP_QT_isTrackerFull())
        return 0;
    for (uint16_t prn = 32; prn >= 1; --prn) {
        if (!(cand & prn_bit(prn)) || !RM_PC_isAcqEnabled(prn))
            continue;
        uint16_t& st = RM_AQ_data.state[prn - 1];
        int again = !(st & RM_AQ_ST_PENDING);
        // A pending search is repeated only if the current prediction allows a lower step than the
        // recorded one. With step 3 recorded and 80 Hz total uncertainty now, the new step is 1
        // and the PRN is searched again.
        if (!again && ((st >> RM_AQ_ST_STEP_SHIFT) & 0xFu) < 5) {
            int32_t dop[2] = {0, 0};
            if (RM_AQ_sv.doppler(prn, dop) != 0xFFFE) {
                RM_AQ_codePhase q;
                q.epoch_ms = (uint32_t)UD_TM_data.current.epoch_ms;
                q.epoch_sub = UD_TM_data.current.epoch_sub;
                q.code_phase = 0;
                q.bit_edge_ms = 0x7FFF;
                q.window = 0xFFFF;
                uint16_t window = RM_AQ_sv.code_phase(prn, &q) == 0xFFFE ? (uint16_t)0xFFFF : q.window;
                uint16_t id = RM_AQ_getSensitivityId(unc_hz(dop[1]), window);
                again = id < ((st >> RM_AQ_ST_PRED_STEP_SHIFT) & 0xFu);
            }
        }
        if (again) {
            RM_PC_setSearchState(1);
            // Lets the new request use the predicted window and Doppler width.
            st &= (uint16_t)~RM_AQ_ST_FULL_RANGE;
            RM_AQ_setSearch(prn);
        }
    }
    RM_AQ_data.event &= (uint16_t)~RM_AQ_EV_XO;
    return 0;
}

void RM_AQ_restartSearch(void) {
    uint32_t vis = RM_AQ_sv.vis_sats_mask();
    // The PRNs left for the broad search: when hot, those without a valid visibility statement;
    // otherwise, all that are not visible.
    uint32_t rest = RM_AQ_isHot() ? ~RM_AQ_sv.vis_validity_mask() : ~vis;
    QbpMsg* d = RM_GC_getDisable();
    if (d) {
        // Cancels every running search, and is sent before the new requests so that it does not
        // hit them.
        qbp_put32(d, RM_GC_DIS_W_GPS_SEARCH, 0xFFFFFFFFu);
        RM_GC_sendDisable();
    }
    // The background searches were cancelled too, so their bookkeeping starts afresh.
    RM_AQ_data.bg_mask = 0;
    RM_AQ_data.bg_cycle = 0;
    for (uint16_t prn = 32; prn >= 1; --prn) {
        if (vis & prn_bit(prn)) {
            RM_AQ_data.state[prn - 1] &= (uint16_t)~RM_AQ_ST_FULL_RANGE;
            RM_AQ_setSearch(prn);
        }
    }
    if (CF_AL_data.acq_mode == 0)
        RM_AQ_defaultGpsSearch(rest);
}

void RM_AQ_tunnelExitUpdate(void) {
    // Keeps a history of 16 updates with the newest in the top bit; a set bit means the tracking
    // maximum was 0.
    RM_AQ_data.tunnel = (uint16_t)(RM_AQ_data.tunnel >> 1);
    uint16_t q = (uint16_t)(MP_QT_data[MP_QT_W_TRACK_MAX] & 0xFFu);
    if (q == 0)
        RM_AQ_data.tunnel |= 0x8000u;
    else if (!fix_valid() && q > 24)
        RM_AQ_tunnelExitTrigger(1);
}

uint16_t RM_AQ_tunnelExitTrigger(uint16_t fromTrack) {
    uint16_t empty = 0;
    // Clears the lowest set bit on each pass, counting the empty updates: 0xC000 takes two passes.
    for (uint16_t h = RM_AQ_data.tunnel; h != 0; h = (uint16_t)(h & (h - 1)))
        ++empty;
    // The history is used up even if a test below rejects the trigger, so a new run of empty
    // updates is then needed.
    RM_AQ_data.tunnel = 0;
    if (fromTrack == 0) {
        uint16_t prn = qt_prn(16);
        int32_t dop[2] = {0, 0};
        int predicted = prn >= 1 && prn <= 32 && RM_AQ_sv.doppler(prn, dop) != 0xFFFE;
        if (predicted) {
            // An acquisition more than 200 Hz away from its predicted Doppler is not accepted as
            // proof that signals are back.
            double diff = dop[0] / 1000.0 - (MP_DR_data.acq_doppler - xo.offset);
            if (diff > 200.0 || diff < -200.0)
                return 0;
        }
        // Without a prediction to compare with, the acquisition is rejected if it is weak by both
        // measures.
        uint16_t weak_word = MP_QT_data[MP_QT_ENTRY(16) + MP_QT_W_ACQ];
        if (!predicted && weak_word < 6 && qt_cn0(16) < 28)
            return 0;
    }
    // At least 8 of the last 16 updates must have been empty before everything is restarted.
    if (empty <= 7)
        return 0;
    // Comes before the restart, which asks for predictions again.
    RM_AQ_sv.clear_relative_pred();
    RM_AQ_restartSearch();
    return 1;
}

void RM_AQ_trackHandler(void) {
    if (CF_AL_data.acq_mode != 0)
        return;
    RM_AQ_tunnelExitUpdate();
    // Taken after the tunnel step: a restart there sends the buffer that
    // was current and starts a fresh one.
    QbpMsg* d = RM_GC_getDisable();
    if (!d)
        return;
    int hot = RM_AQ_isHot();
    uint32_t vis = RM_AQ_sv.vis_sats_mask();
    uint32_t valid = RM_AQ_sv.vis_validity_mask();
    uint32_t notVis = ~vis;
    uint32_t notVisValid = ~vis & valid;
    uint32_t dropSearch = 0;
    uint32_t releaseTrack = 0;

    for (uint16_t ch = 0; ch < 16; ++ch) {
        uint32_t err = MP_QT_error(ch);
        uint16_t prn = qt_prn(ch);
        if ((err & 0x20u) || prn < 1 || prn > 32)
            continue;
        uint32_t b = prn_bit(prn);
        uint16_t& st = RM_AQ_data.state[prn - 1];
        uint16_t age = qt_age(ch);
        // Age 0 ends the extra search for a tracked PRN. With that flag gone, the next step also
        // removes its pending mark.
        if (age == 0)
            st &= (uint16_t)~RM_AQ_ST_RESEARCH;
        if (!(st & RM_AQ_ST_RESEARCH))
            st &= (uint16_t)~RM_AQ_ST_PENDING;

        if ((notVisValid & b) && qt_cn0(ch) > 34 && !hot) {
            RM_SV_direction dir;
            memset(&dir, 0, sizeof dir);
            if (RM_AQ_sv.peek_direction(prn, &dir) != 1)
                aq_assert(137, "AQ_trackHandler");
            else if (dir.elevation < -87.26646259971648) {
                UD_UP_calcMaxPositionUncertainty();
                vis = RM_AQ_sv.vis_sats_mask();
                valid = RM_AQ_sv.vis_validity_mask();
                notVis = ~vis;
                notVisValid = ~vis & valid;
            }
        }

        if (MP_QT_isBadChannel(ch)) {
            uint16_t flags = MP_QT_flags(ch);
            uint16_t flagEpochs = (uint16_t)(MP_QT_data[MP_QT_ENTRY(ch) + MP_QT_W_LOSS] & 0xFFu);
            // A bad channel is given up on error bit 0x200, on bit 0x100 if the satellite is not
            // visible, or on the listed errors once the flagged condition has a count of 30 or
            // more.
            int released = (err & 0x200u) || ((err & 0x100u) && (notVis & b)) ||
                           ((err & 0x0FE02F20u) && (flags & MP_QT_FLAG_NO_20) && flagEpochs >= 30);
            if (released) {
                st &= (uint16_t)~RM_AQ_ST_RESEARCH;
                releaseTrack |= b;
            } else if (!(st & RM_AQ_ST_PENDING) && age >= 3 && RM_PC_isAcqEnabled(prn)) {
                RM_PC_setSearchState(1);
                st |= RM_AQ_ST_RESEARCH;
                RM_AQ_setSearch(prn);
            }
        } else if (hot && (st & RM_AQ_ST_PENDING)) {
            st &= (uint16_t)~(RM_AQ_ST_RESEARCH | RM_AQ_ST_PENDING);
            dropSearch |= b;
        }
    }

    uint32_t tracked = qt_in_track();
    if (hot) {
        // Only PRNs with a valid statement of not being visible are released; those with unknown
        // visibility stay.
        releaseTrack |= tracked & notVisValid;
        uint32_t pending = RM_AQ_getAcqGpsMask();
        uint32_t gone = pending & notVisValid;
        for (uint16_t i = 0; i < 32; ++i)
            if (gone & (1u << i))
                RM_AQ_data.state[i] &= (uint16_t)~(RM_AQ_ST_RESEARCH | RM_AQ_ST_PENDING);
        dropSearch |= gone;
        // With duty cycling configured, searches for blocked PRNs are also cancelled.
        if (dc_configured())
            dropSearch |= pending & RM_PC_data.blocked_mask;
    }

    // Read again because the steps above have set and cleared pending marks.
    uint32_t pending = RM_AQ_getAcqGpsMask();
    uint32_t cand;
    // When hot, only visible PRNs or those of unknown visibility qualify, and none while the
    // tracker is full. Otherwise every PRN neither pending nor tracked qualifies, plus the
    // deep-sensitivity ones.
    if (hot)
        cand = MP_QT_isTrackerFull() ? 0 : (vis | ~valid) & ~pending & ~tracked;
    else
        cand = (~pending & ~tracked) | RM_AQ_getDeepSensitivityMask();
    uint32_t broad = 0;
    for (uint16_t prn = 32; prn >= 1; --prn) {
        uint32_t b = prn_bit(prn);
        if (!(cand & b))
            continue;
        // Visible PRNs get individual requests with predictions; the others are gathered into one
        // broad request.
        if (vis & b) {
            if (RM_PC_isAcqEnabled(prn)) {
                RM_PC_setSearchState(1);
                RM_AQ_data.state[prn - 1] &= (uint16_t)~RM_AQ_ST_RESEARCH;
                RM_AQ_setSearch(prn);
            }
        } else if (RM_PC_isAcqEnabled(prn)) {
            RM_AQ_data.state[prn - 1] &= (uint16_t)~RM_AQ_ST_RESEARCH;
            broad |= b;
        }
    }
    RM_AQ_defaultGpsSearch(broad);

    RM_AQ_processEvents();

    if (hot) {
        // Clearing bit 0 keeps RM_AQ_bgUpdate from starting background searches while hot.
        RM_AQ_data.bg_control = 0;
        RM_AQ_data.bg_mask = 0;
    } else {
        RM_AQ_data.bg_control |= 1;
    }

    // The masks are stored high word first, so PRN 1 lands in the second word. OR keeps bits
    // already present in the buffer.
    d[RM_GC_DIS_W_GPS_SEARCH] |= (uint16_t)(dropSearch >> 16);
    d[RM_GC_DIS_W_GPS_SEARCH + 1] |= (uint16_t)dropSearch;
    d[RM_GC_DIS_W_GPS_TRACK] |= (uint16_t)(releaseTrack >> 16);
    d[RM_GC_DIS_W_GPS_TRACK + 1] |= (uint16_t)releaseTrack;
    // Reads the complete mask back, so PRNs cancelled by bits already in the buffer lose their
    // pending marks too.
    uint32_t first = qbp_get32(d, RM_GC_DIS_W_GPS_SEARCH);
    for (uint16_t i = 0; i < 32; ++i)
        if (first & (1u << i))
            RM_AQ_data.state[i] &= (uint16_t)~(RM_AQ_ST_RESEARCH | RM_AQ_ST_PENDING);
    RM_GC_sendDisable();
    if (RM_AQ_getAcqGpsMask() == 0)
        RM_PC_setSearchState(0);
}
