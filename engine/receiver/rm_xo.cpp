// Clock offset estimate: an interval (centre +- half-width, Hz at L1) narrowed
// by acquisition results and tracked Dopplers, and set from outside (fix,
// last good fix, assistance). Each change goes to the chip as 0x0704.
#include "rm_xo.h"

#include "krn_clamp.h"
#include "krn_trace.h"
#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_state.h"
#include "rm_core.h"
#include "rm_gc.h"
#include "rm_sv.h"

// Keeps the receiver's clock offset at L1 as one interval in xo, which several sources narrow,
// widen or replace. Acquisition and tracking each refine a model of their own and hand either that
// model or a mean of per-satellite offsets to xo_push, which merges it, sends a changed result to
// the chip and passes the change of width on to acquisition. While the offset counts as fix-based,
// xo_push refuses what the two estimators offer. RM_XO_initGeneric has to run first, because it
// sets the starting interval and both models from the TCXO accuracy.
RM_XO_DATA xo;
XO_MODEL xo_modelAcq;
XO_MODEL xo_modelTrack;
uint16_t g_xo_AcqCountHandoverDopplerOk;
double g_xo_AcqClockOffsetSum;
const uint16_t DopplerRMSErrorTable[8] = {1, 1, 1, 2, 3, 4, 5, 26};

#define XO_MAX_OFFSET 15754.2
#define XO_MAX_UNC 10000
#define XO_MARGIN 4500
#define XO_FD_UNKNOWN 0x4000

static void xo_assert(uint16_t line) { QPOS_AssertHandler(line, "xo", (uint16_t)sizeof "xo"); }

static int16_t clamp16(int32_t v) {
    return v > 32767 ? (int16_t)32767 : v < -32768 ? (int16_t)-32768 : (int16_t)v;
}

// An accuracy of 0 counts as unset and becomes 10000 ppb, about 15754 Hz at L1; the additional ppb
// is added in either case.
static uint32_t xo_accuracy(void) {
    uint32_t ppb = RM_RF_data.tcxo_ppb ? RM_RF_data.tcxo_ppb : 10000u;
    return ppb + RM_RF_data.tcxo_add_ppb;
}

// Held at 65535 Hz above about 41599 ppb.
static uint16_t ppb_to_hz(uint32_t ppb) { return KRN_ClampU16((double)ppb * 1.57542); }

// The half-width of -1 marks a model that model_centre has not filled yet, and the full 16-bit
// bounds let the first interval tighten both sides.
static void model_init(XO_MODEL* m, uint32_t accuracyPpb) {
    m->centre = 0;
    m->half_width = -1;
    m->lower = -32768;
    m->upper = 32767;
    m->limit = ppb_to_hz(accuracyPpb);
}

// Works in 32 bits because the sum or difference of two 16-bit bounds can overflow 16 bits. The
// shift rounds down: bounds -101 and 100 give centre -1 and half-width 100.
static void model_centre(XO_MODEL* m) {
    m->centre = (int16_t)(((int32_t)m->upper + m->lower) >> 1);
    m->half_width = (int16_t)(((int32_t)m->upper - m->lower) >> 1);
}

void xo_InitAcqEstimator(uint32_t accuracyPpb) { model_init(&xo_modelAcq, accuracyPpb); }
void xo_InitTrackEstimator(uint32_t accuracyPpb) { model_init(&xo_modelTrack, accuracyPpb); }

void xo_InitAcq(uint32_t accuracyPpb) {
    g_xo_AcqCountHandoverDopplerOk = 0;
    g_xo_AcqClockOffsetSum = 0.0;
    xo_InitAcqEstimator(accuracyPpb);
}

void xo_InitTrack(uint32_t accuracyPpb) { xo_InitTrackEstimator(accuracyPpb); }

void RM_XO_initGeneric(void) {
    uint32_t accuracy = xo_accuracy();
    xo.offset = 0;
    xo.uncertainty = ppb_to_hz(accuracy);
    xo.fix_based = 0;
    xo.configured = 0;
    xo_InitAcq(accuracy);
    xo_InitTrack(accuracy);
}

void RM_XO_forceUpdate(uint16_t reason) { RM_GC_sendTcxo(xo.offset, xo.uncertainty, reason); }

void RM_XO_Init(void) {
    RM_XO_initGeneric();
    RM_XO_forceUpdate(RM_XO_R_INIT);
}

// Replaces the start-up estimate a single time: a fix-based estimate is kept, and configured
// blocks a second run until RM_XO_initGeneric clears it.
void RM_XO_initConfig(void) {
    if (xo.configured || xo.fix_based)
        return;
    RM_XO_initGeneric();
    RM_XO_forceUpdate(RM_XO_R_VERSION);
    // Set last, since RM_XO_initGeneric has just zeroed it.
    xo.configured = 1;
}

static int fix_is_valid(void) {
    return (NavState.mode & NAV_MODE_FIX_VALID) && !(NavState.mode & NAV_MODE_DEAD_RECKONED);
}

// fix_based is raised here and not in xo_push, so a fix has to come through this function to shut
// out the estimators.
int16_t RM_XO_push_clk_offs_unc(int32_t offsetHz, uint16_t uncertaintyHz, uint16_t reason) {
    if (reason == RM_XO_R_FIX && fix_is_valid())
        xo.fix_based = 1;
    return xo_push(&xo, offsetHz, uncertaintyHz, reason);
}

int16_t xo_push(RM_XO_DATA* record, int32_t offsetHz, uint16_t uncertaintyHz, uint16_t reason) {
    if (offsetHz > XO_MAX_OFFSET || offsetHz < -XO_MAX_OFFSET)
        return RM_XO_BAD_OFFSET;
    if ((int16_t)uncertaintyHz < 0 || uncertaintyHz > XO_MAX_UNC)
        return RM_XO_BAD_UNC;
    // A fix reason without a valid, measured fix drops the fix-based state, so the estimators may
    // push again.
    if (reason == RM_XO_R_FIX && !fix_is_valid()) {
        record->fix_based = 0;
        return RM_XO_FIX_REFUSED;
    }
    if (record->fix_based == 1 && reason >= RM_XO_R_ACQ_MODEL && reason <= RM_XO_R_TRACK_MEAN)
        return RM_XO_FIX_BASED;

    // 32-bit interval arithmetic: a stored half-width above 16 bits' reach
    // (a large TCXO accuracy) must not wrap.
    int32_t oldLow = (int32_t)record->offset - record->uncertainty;
    int32_t oldUp = (int32_t)record->offset + record->uncertainty;
    int32_t newLow = offsetHz - uncertaintyHz;
    int32_t newUp = offsetHz + uncertaintyHz;
    int32_t offset, unc;
    if (reason == RM_XO_R_FIX || (newLow >= oldLow && newUp <= oldUp)) {
        offset = offsetHz;
        unc = uncertaintyHz;
    } else if (newLow <= oldLow && newUp >= oldUp) {
        offset = record->offset;
        unc = record->uncertainty;
    } else {
        // Partly overlapping or disjoint intervals are joined into the span that covers both: 0 +-
        // 1000 with 1500 +- 1000 gives -1000 to 2500, stored as 750 +- 1750.
        int32_t low = newLow < oldLow ? newLow : oldLow;
        int32_t up = newUp > oldUp ? newUp : oldUp;
        offset = (up + low) >> 1;
        unc = (up - low) >> 1;
    }
    if (offset == record->offset && unc == record->uncertainty)
        return RM_XO_UNCHANGED;
    int16_t increase = clamp16(unc - (int32_t)record->uncertainty);
    RM_GC_sendTcxo((int16_t)offset, (uint16_t)unc, reason);
    record->offset = (int16_t)offset;
    record->uncertainty = (uint16_t)unc;
    RM_AQ_updateXo(increase);
    return RM_XO_SENT;
}

int16_t xo_estimator(int16_t a, int16_t b, XO_MODEL* model) {
    int32_t e = KRN_ClampI32((double)model->limit * 1575420000.0 / 1e9);
    if (e > 32767)
        e = 32767;
    // Values up to XO_MARGIN beyond e still form an interval, cut to +-e, so lo cannot exceed up.
    // With e = 10000, a value of 12000 gives 7500 to 10000, and one above 14500 forms nothing.
    int32_t reach = e + XO_MARGIN;
    int32_t lo[2], up[2];
    int16_t v[2] = {a, b};
    int formed = 0;
    for (int k = 0; k < 2; ++k) {
        if (v[k] < -reach || v[k] > reach)
            continue;
        lo[k] = v[k] - XO_MARGIN > -e ? v[k] - XO_MARGIN : -e;
        up[k] = v[k] + XO_MARGIN < e ? v[k] + XO_MARGIN : e;
        formed |= k == 0 ? 2 : 1;
    }
    if (formed == 0)
        return 0;
    int32_t l, u;
    if (formed != 3) {
        int k = formed == 2 ? 0 : 1;
        l = lo[k];
        u = up[k];
        if (u < model->upper)
            model->upper = (int16_t)u;
        if (l > model->lower)
            model->lower = (int16_t)l;
        return (int16_t)formed;
    }
    // With both formed, their common span trims the model if the two overlap; otherwise the model
    // restarts from the span. Values 1000 and 3000 span -3500 to 7500 when e is large enough: a
    // model of 6000 to 9000 becomes 6000 to 7500, while one of 8000 to 9000 is replaced.
    l = lo[0] < lo[1] ? lo[0] : lo[1];
    u = up[0] > up[1] ? up[0] : up[1];
    if (model->lower < u && l < model->upper) {
        if (u < model->upper)
            model->upper = (int16_t)u;
        if (l > model->lower)
            model->lower = (int16_t)l;
    } else {
        model->lower = (int16_t)l;
        model->upper = (int16_t)u;
    }
    return 3;
}

int16_t xo_ClockOffsetEstimatorAcq(XO_MODEL* model) {
    int32_t u = KRN_ClampI32(2.0 * MP_DR_data.acq_doppler_unc);
    int32_t d = KRN_ClampI32(MP_DR_data.acq_doppler);
    int16_t r = xo_estimator(clamp16(d - u), clamp16(d + u), model);
    return r > 0 ? (int16_t)0 : (int16_t)-2;
}

static int is_gps(uint16_t prn) { return prn >= 1 && prn <= 32; }
static int is_sbas(uint16_t prn) { return prn >= 120 && prn <= 138; }

// A tracker channel both estimators use; its status class in *cls.
static int channel_usable(uint16_t k, uint16_t assertLine, uint16_t* cls) {
    // Entries with this bit are dropped before the PRN test, so a leftover or zero PRN in them
    // raises no assertion.
    uint32_t err = MP_QT_error(k);
    if (err & 0x20u)
        return 0;
    uint16_t prn = (uint16_t)(MP_QT_flags(k) & 0xFFu);
    if (!is_gps(prn)) {
        if (!is_sbas(prn))
            xo_assert(assertLine);
        return 0;
    }
    if (err & 0xFFFF0000u)
        return 0;
    *cls = (uint16_t)(MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_STATUS] & 7u);
    return *cls != 7;
}

// Feeds the estimator the two extremes, each shifted by 15 times the RMS error of the highest
// class seen: Dopplers from -3000 to 3200 with class 3 give c = 30 and the values 3170 and -2970.
// Returns -1 without a usable channel and -2 when no interval formed.
int16_t xo_ClockOffsetEstimatorTrack(XO_MODEL* model) {
    int32_t dmin = 0, dmax = 0;
    uint16_t hi = 0;
    int n = 0;
    for (uint16_t k = 0; k < 16; ++k) {
        uint16_t cls;
        if (!channel_usable(k, 994, &cls))
            continue;
        int32_t d = KRN_ClampI32(MP_DR_data.doppler[k]);
        if (n == 0 || d < dmin)
            dmin = d;
        if (n == 0 || d > dmax)
            dmax = d;
        if (cls > hi)
            hi = cls;
        ++n;
    }
    if (n == 0)
        return -1;
    int32_t c = 15 * DopplerRMSErrorTable[hi];
    int16_t r = xo_estimator(clamp16(dmax - c), clamp16(dmin + c), model);
    return r != 0 ? (int16_t)0 : (int16_t)-2;
}

// fd +- w outside the model's centre +- half-width.
static int outside_model(int32_t fd, int32_t w, const XO_MODEL* m) {
    return fd + w > (int32_t)m->centre + m->half_width || fd - w < (int32_t)m->centre - m->half_width;
}

void xo_ClockOffsetAcq(void) {
    uint16_t e = MP_QT_ENTRY(16);
    if (!(MP_QT_data[e + MP_QT_W_AGE] & 0x1000u))
        return;
    uint16_t prn = (uint16_t)(MP_QT_data[e + MP_QT_W_FLAGS] & 0xFFu);
    if (!is_gps(prn) && !is_sbas(prn)) {
        xo_assert(463);
        return;
    }
    int16_t r = xo_ClockOffsetEstimatorAcq(&xo_modelAcq);
    if (r == 0)
        model_centre(&xo_modelAcq);
    int16_t fd = RM_SV_FreqDiff(prn);
    if (fd == XO_FD_UNKNOWN) {
        if (r == 0)
            xo_push(&xo, xo_modelAcq.centre, (uint16_t)xo_modelAcq.half_width, RM_XO_R_ACQ_MODEL);
        return;
    }
    int32_t w = KRN_ClampI32(5.0 * MP_DR_data.acq_doppler_unc);
    // Until model_centre has run, the half-width of -1 puts any offset with a non-negative w
    // outside, so no mean starts without a model.
    if (outside_model(fd, w, &xo_modelAcq))
        return;
    g_xo_AcqCountHandoverDopplerOk++;
    g_xo_AcqClockOffsetSum += fd;
    // Pushes the mean of the offsets accepted since xo_InitAcq. A width that is negative or above
    // 16 bits becomes 65535, which xo_push refuses.
    xo_push(&xo, KRN_ClampI32(g_xo_AcqClockOffsetSum / g_xo_AcqCountHandoverDopplerOk),
            (uint16_t)(w > 0xFFFF ? 0xFFFF : w < 0 ? 0xFFFF : w), RM_XO_R_ACQ_MEAN);
}

void xo_ClockOffsetTrack(void) {
    int16_t r = xo_ClockOffsetEstimatorTrack(&xo_modelTrack);
    if (r == 0)
        model_centre(&xo_modelTrack);
    double sum = 0.0;
    int32_t errSum = 0, count = 0;
    for (uint16_t k = 0; k < 16; ++k) {
        uint16_t cls;
        if (!channel_usable(k, 602, &cls) || MP_QT_isBadChannel(k))
            continue;
        int16_t fd = RM_SV_FreqDiff((uint16_t)(MP_QT_flags(k) & 0xFFu));
        if (fd == XO_FD_UNKNOWN)
            continue;
        if (r == 0 && outside_model(fd, 15 * DopplerRMSErrorTable[cls], &xo_modelTrack))
            continue;
        sum += fd;
        errSum += 3 * DopplerRMSErrorTable[cls];
        ++count;
    }
    if (count == 0) {
        if (r == 0)
            xo_push(&xo, xo_modelTrack.centre, (uint16_t)xo_modelTrack.half_width, RM_XO_R_TRACK_MODEL);
        return;
    }
    double mean = sum / count;
    // Averages three times the RMS errors plus 1 in whole numbers, then scales from m/s to Hz at
    // L1: classes 0 and 4 give (12 + 2) / 2 = 7, about 36.8 Hz.
    int32_t unc = KRN_ClampI32((double)((errSum + count) / count) * 1575420000.0 / 299792458.0);
    if (r == 0 && (mean + unc > (double)xo_modelTrack.centre + xo_modelTrack.half_width ||
                   mean - unc < (double)xo_modelTrack.centre - xo_modelTrack.half_width))
        return;
    xo_push(&xo, KRN_ClampI32(mean), (uint16_t)unc, RM_XO_R_TRACK_MEAN);
}

void RM_XO_push_acquisition(void) { xo_ClockOffsetAcq(); }
void RM_XO_push_track(void) { xo_ClockOffsetTrack(); }
void RM_XO_push_degradation_drift(void) {}
void RM_XO_push_degradation_unc(void) {}
