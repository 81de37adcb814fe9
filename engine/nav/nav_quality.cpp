// Channel selection and fix quality.
#include "nav_quality.h"

#include <cmath>
#include <cstring>

#include "krn_clamp.h"
#include "krn_trace.h"
#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_fix.h"
#include "nav_geometry.h"
#include "nav_kalman.h"
#include "nav_task.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "qbp_msg.h"
#include "qposlib.h"
#include "sdb_si.h"
#include "ud_tm.h"

// Requester tags of the satellite positions.
#define NAV_TAG_AVAIL 5
#define NAV_TAG_REPORTED 4

// Asks for the satellite's position at the current epoch, using the channel's own transit time.
// The answer may be null, and both callers test for it; the tag tells the two requesters apart.
static const SDB_SI_entry* channel_position(uint16_t k, uint16_t tag) {
    SDB_SI_time t;
    memset(&t, 0, sizeof t);
    t.time_mode = 0;
    t.epoch = UD_TM_data.current.epoch_ms;
    const uint16_t prn = (uint16_t)(MP_QT_flags(k) & 0xFFu);
    return SDB_SI_SVPos(prn, 1, &t, MP_PR_data.transit[k], tag);
}

// Error bits of a channel whose pseudorange or satellite position is not
// usable: no satellite position (not used, not reported).
static const uint32_t kInsaneChannel = 0x18800u;
// Largest pseudorange taken (m): a clock offset of 30 s, far beyond what
// the engine's time may be off by.
static const double kMaxPseudorange = 1e10;
// Orbit radius of a usable satellite position (m): GPS orbits lie near
// 26,560 km, geostationary ones at 42,164 km.
static const double kMinOrbit = 1e7, kMaxOrbit = 1e8;

static bool finite_all(const double* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

// Channel k's pseudorange and satellite position can enter a fix.
static bool channel_sane(uint16_t k, const SDB_SI_entry* e) {
    const double pr = MP_PR_data.pseudorange[k];
    // Written as a negated comparison so that a NaN pseudorange, for which each comparison is
    // false, is rejected too.
    if (!(std::fabs(pr) <= kMaxPseudorange))
        return false;
    const double pv[7] = {e->x, e->y, e->z, e->vx, e->vy, e->vz, e->dt};
    if (!finite_all(pv, 7))
        return false;
    // Finite but huge coordinates can overflow the squares to infinity; the upper bound then
    // rejects them.
    const double r = std::sqrt(e->x * e->x + e->y * e->y + e->z * e->z);
    return r >= kMinOrbit && r <= kMaxOrbit;
}

// Channel k's part of the satellite debug message.
static void debug_channel(uint16_t* m, uint16_t k, const SDB_SI_entry* e) {
    // Byte offsets, halved below because the message is addressed in 16-bit words. The three
    // blocks adjoin: positions run from 28 to 220, velocities to 316 and pseudoranges to 380.
    // Channel 1 thus has its position at byte 40, word 20. A channel without a satellite position
    // is written as zeros.
    const unsigned pos = 28 + 12 * k, vel = 220 + 6 * k, pr = 316 + 4 * k;
    const double p[3] = {e ? e->x : 0.0, e ? e->y : 0.0, e ? e->z : 0.0};
    const double v[3] = {e ? e->vx : 0.0, e ? e->vy : 0.0, e ? e->vz : 0.0};
    for (unsigned i = 0; i < 3; ++i) {
        qbp_put32(m, (pos + 4 * i) / 2, (uint32_t)KRN_ClampI32(p[i]));
        m[(vel + 2 * i) / 2] = (uint16_t)KRN_ClampI16(v[i]);
    }
    qbp_put32(m, pr / 2, (uint32_t)(e ? KRN_ClampI32(MP_PR_data.pseudorange[k]) : 0));
}

// Each channel starts with its satellite position and is then put through the error word, the
// accuracy limit, the two flags and the sanity check; a failure sets its table entry to null. Bits
// are only added to used_mask here, so those set before the call remain.
int16_t NAV_GetAvailChannels(const SDB_SI_entry* channels[16], uint16_t checks) {
    uint16_t* m = NAV_DBG_data.kind8;
    int16_t count = 0;
    for (uint16_t k = 0; k < 16; ++k) {
        const SDB_SI_entry* e = channel_position(k, NAV_TAG_AVAIL);
        channels[k] = e;
        // Runs before the screening, so the debug message also shows satellites that are rejected
        // below.
        debug_channel(m, k, e);
        const uint16_t prn = (uint16_t)(MP_QT_flags(k) & 0xFFu);
        if (checks & 1u) {
            const int32_t wait = Nav_getEstTimeForEpheReady(prn);
            if (wait > 0 && (Trace_LogLevel & TRACE_NAV))
                QPOS_DbgMsgF("ephe prn %d %ld sec", prn, (long)wait);
        }
        // This copy is taken before the code below adds error bits, so those bits do not affect
        // the test of this same pass.
        const uint32_t err = MP_QT_error(k);
        const uint16_t flags = MP_QT_flags(k);
        const uint16_t age = (uint16_t)(MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_AGE] & 0xFFu);
        const int16_t ura_limit = CF_AL_data.user.ura_limit;
        if (((err & 0x0000FFFFu) && (checks & 1u)) || ((err & 0xFFFF0000u) && (checks & 2u))) {
            channels[k] = nullptr;
        } else if (ura_limit >= 0 && e != nullptr && e->ura > (uint16_t)ura_limit) {
            channels[k] = nullptr;
            // The bits lie in both halves of the error word, so while they stay set either check
            // rejects the channel. They also keep it out of NAV_GetReportedChannels: bits 15 and
            // 16 fail the clean test and bit 17 fails the strong one.
            MP_QT_orError(k, 0x38000u);
        } else if (e != nullptr && (age == 0 || (NavState.control & NAV_CONTROL_REACQ_PENDING))) {
            if ((checks & 1u) && (flags & 0x2000u)) {
                channels[k] = nullptr;
                MP_QT_orError(k, 0x8000000u);
            }
            if ((checks & 2u) && (flags & 0x4000u)) {
                channels[k] = nullptr;
                MP_QT_orError(k, 0x4u);
            }
        }
        // A non-finite or absurd pseudorange or satellite position is no
        // measurement: the channel is left out, the epoch goes on without it.
        if (channels[k] != nullptr && !channel_sane(k, channels[k])) {
            channels[k] = nullptr;
            // Bit 11 of this value matters for reporting: bits 15 and 16 alone would be forgiven
            // on a strong channel.
            MP_QT_orError(k, kInsaneChannel);
        }
        if (channels[k] != nullptr) {
            ++count;
            NavState.used_mask |= (uint16_t)(1u << k);
        }
    }
    qbp_put32(m, 8 / 2, (uint32_t)UD_TM_data.current.epoch_ms);
    m[12 / 2] = MP_PR_data.week;
    // A double takes three words in the message, hence the step from byte 16 to byte 22.
    QPOSLIB_DBL_dbl2qbp(&m[16 / 2], MP_PR_data.tow_ms);
    QPOSLIB_DBL_dbl2qbp(&m[22 / 2], MP_PR_data.sub_ms);
    (void)QBP_RingSend(&QBP_epochRing, m);
    return count;
}

int16_t NAV_GetReportedChannels(const SDB_SI_entry* reported[16]) {
    NavState.reported_mask = 0;
    int16_t count = 0;
    for (uint16_t k = 0; k < 16; ++k) {
        reported[k] = nullptr;
        const uint32_t err = MP_QT_error(k);
        const uint16_t cn0 = (uint16_t)(MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_CN0] & 0xFFu);
        const uint16_t age = (uint16_t)(MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_AGE] & 0xFFu);
        // Looks at bits 15, 16 and 31 only; a channel with other error bits set still counts as
        // clean.
        const bool clean = (err & 0x80018000u) == 0;
        // Second chance for a channel that fails the clean test. The mask leaves out bits 4, 12,
        // 15, 16 and 31, so with bit 16 alone set, C/N0 26 and age 1, the channel is reported once
        // a fix has been counted.
        const bool strong = cn0 > 25 && (err & 0x7FFE6FEFu) == 0 && age > 0 && NavState.fix_count > 0;
        if (!clean && !strong)
            continue;
        const SDB_SI_entry* e = channel_position(k, NAV_TAG_REPORTED);
        if (e == nullptr)
            continue;
        reported[k] = e;
        NavState.reported_mask |= (uint16_t)(1u << k);
        ++count;
    }
    return count;
}

// Grades by the residual figure g and its ratio h to the altitude uncertainty f. The caller sends
// uncertainties below 1 down its other path, which keeps the divisor away from zero. Before the
// first fix the ratio dominates: g = 300 and f = 200 give h = 1.5 and grade 4. Later g picks the
// band first: g = 60 and f = 40 also give 1.5, but grade 6.
static int16_t grade_aided(const NAV_STATE* state, double g, double f) {
    const double h = g / f;
    if (state->mode & NAV_MODE_NO_FIX_YET) {
        if ((f <= 100 && g <= 100 && h <= 2) || (f <= 20 && g <= 20 && h <= 4) || h <= 0.5)
            return 10;
        if (h <= 0.75)
            return 8;
        if (h <= 1.25)
            return 6;
        if (h <= 2)
            return 4;
        return h <= 5 ? 2 : 0;
    }
    if (g < 25)
        return h <= 2 ? 10 : 8;
    if (g < 50)
        return h <= 1 ? 10 : (h <= 4 ? 8 : 6);
    if (g < 100)
        return h <= 1 ? 8 : (h <= 2 ? 6 : (h <= 4 ? 4 : 2));
    if (g < 150)
        return h <= 1 ? 6 : (h <= 2 ? 4 : (h <= 4 ? 2 : 0));
    if (g < 300)
        return h <= 0.5 ? 4 : (h <= 4 ? 2 : 0);
    return h <= 0.5 ? 2 : 0;
}

// Takes the strongest C/N0 among the used channels and charges a weak one to pos_error. The charge
// is added to the stored value, so a second call on the same solution adds it again. With no used
// channel the maximum stays 0 and the full 20000 is added.
int16_t NAV_FixQuality(NAV_STATE* state, uint16_t result) {
    uint16_t m = 0;
    for (uint16_t k = 0; k < 16; ++k) {
        if (!(state->used_mask & (1u << k)))
            continue;
        const uint16_t c = (uint16_t)(MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_CN0] & 0xFFu);
        if (c > m)
            m = c;
    }
    if (m < 20)
        state->pos_error += 20000.0;
    else if (m < 24)
        state->pos_error += 10000.0;
    double e = state->pos_error;
    // A large error is blended with the velocity figure. A pos_error of 500 with a best C/N0 of 22
    // becomes 10500; with a velocity figure of 100, e is 6300 + 40 = 6340, which grades 6.
    if (state->vel_figure > 10000.0 || state->pos_error > 750.0)
        e = 0.6 * state->pos_error + 0.4 * state->vel_figure;
    int16_t q;
    if ((result & 0x0003u) == 0x0003u || e > 2000.0 || state->alt_unc < 1.0) {
        q = e > 60000.0 ? 0 : e > 30000.0 ? 2 : e > 10000.0 ? 4 : e > 2000.0 ? 6 : e > 750.0 ? 8 : 10;
    } else {
        q = grade_aided(state, state->resid_figure, state->alt_unc);
    }
    state->quality = q;
    return q;
}

// Rounding can leave a variance slightly negative; that, and NaN, give 0 instead of spreading NaN.
static double root(double v) { return v > 0.0 ? std::sqrt(v) : 0.0; }

// Needs i >= j, as only the lower triangle is stored: (3, 1) is at index 7.
static inline double packed(const double* p, int i, int j) { return p[i * (i + 1) / 2 + j]; }

// The covariance is read in the order north, north velocity, east, east velocity, altitude,
// vertical velocity. accuracy_valid is cleared first, so an early return leaves no figure of an
// older epoch marked valid.
void NAV_CalcQuality(struct KF_STATE* kalman, const struct NAV_RESIDUAL_SET* residuals, uint16_t mask) {
    NavState.accuracy_valid = 0;
    if (!(NavState.mode & NAV_MODE_KALMAN) || kalman == nullptr || residuals == nullptr)
        return;
    const double* P = kalman->cov;
    double mean = 0.0, s = 0.0, s2 = 0.0;
    const int16_t n = NAV_computeMeanAndMeansq(mask, residuals->pr_res, &mean, &s);
    NAV_computeMeanAndMeansq(mask, residuals->dr_res, &mean, &s2);
    if (n > 4) {
        // Integer division: 5 channels give factor 5, 6 give 3, 7 and 8 give 2, and 9 or more give
        // 1. With four or fewer no factor is applied.
        const int factor = n / (n - 4);
        s *= factor;
        s2 *= factor;
    }
    // The filter's covariance shrinks with every epoch it averages, but the
    // errors of the broadcast orbits, clocks and delay models do not average
    // out at rest: each position figure also carries the single-epoch
    // spread, the range variance that this epoch's residuals show (s, with
    // the small-sample factor) through the used set's dilution of precision
    // (north, east, up).
    const double* dop = NavState.dop;
    double* acc = NavState.accuracy;
    int16_t valid = 0;
    // With a covariance term of 0.5, s = 4 and a north dilution of 1.5 this is the root of 2 + 9,
    // about 3.3.
    acc[0] = root(packed(P, 0, 0) * s + s * dop[6] * dop[6]);
    acc[1] = root(packed(P, 2, 2) * s + s * dop[7] * dop[7]);
    const double prod = acc[0] * acc[1];
    acc[2] = prod > 0.0 ? packed(P, 2, 0) / prod : 0.0;
    valid |= NAV_ACC_NORTH | NAV_ACC_EAST | NAV_ACC_CORR;
    const double vn = kalman->vel_n, ve = kalman->vel_e;
    const double a = vn * vn + ve * ve;
    // No direction at zero horizontal speed: speed and heading accuracy stay
    // unset.
    if (a > 0.0) {
        acc[3] = root((packed(P, 1, 1) * vn * vn + packed(P, 3, 3) * ve * ve + vn * ve * packed(P, 3, 1)) * s2 / a);
        acc[4] = root((packed(P, 1, 1) * ve * ve + packed(P, 3, 3) * vn * vn - vn * ve * packed(P, 3, 1)) * s2 /
                      (a * a)) *
                 57.29577951308232;
        valid |= NAV_ACC_SPEED | NAV_ACC_HEADING;
    }
    acc[5] = root(packed(P, 4, 4) * s + s * dop[8] * dop[8]);
    acc[6] = root(packed(P, 5, 5) * s2);
    valid |= NAV_ACC_ALTITUDE | NAV_ACC_VSPEED;
    NavState.accuracy_valid = valid;
    // Comes last because it limits the whole array, including speed and heading figures left from
    // an earlier epoch when their bits are not set.
    NAV_QualityCheckValues();
}

static double limit(double v, double lo, double hi) {
    // The negated test sends NaN to the lower limit.
    if (!(v >= lo))
        return lo;
    return v > hi ? hi : v;
}

void NAV_QualityCheckValues(void) {
    double* acc = NavState.accuracy;
    acc[0] = limit(acc[0], 0.1, 99999.9);
    acc[1] = limit(acc[1], 0.1, 99999.9);
    acc[2] = limit(acc[2], -0.99, 0.99);
    acc[3] = limit(acc[3], 0.1, 99.9);
    acc[4] = limit(acc[4], 0.1, 360.0);
    acc[5] = limit(acc[5], 0.1, 9999.9);
    acc[6] = limit(acc[6], 0.1, 99.9);
}

// Only the first horizontal element enters the result; the vertical covariance is ignored.
double NAV_Cov2Unc(const double horizontal[3], const double[3]) { return root(horizontal[0]); }
