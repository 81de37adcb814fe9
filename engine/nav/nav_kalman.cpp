// Kalman filter of the fix.
#include "nav_kalman.h"

#include <cmath>
#include <cstring>
#include <new>

#include "krn_clamp.h"
#include "nav_aiding.h"
#include "nav_state.h"
#include "nav_task.h"
#include "nav_util.h"
#include "rm_core.h"
#include "rm_xo.h"

// Runs an eight-state Kalman filter over position, velocity, clock term and drift. KF_InitKalman
// seeds the single KF_state, and KF_KalmanMain then runs each epoch: it propagates state and
// covariance, forms and screens residuals, packs the kept channels into range and rate pairs, and
// adds hold constraints when satellites are few. The covariance is factored into UD form, updated
// one scalar at a time and rebuilt before the corrections reach the state. Corrections are in the
// local north, east, up frame, while position and velocity are kept in ECEF. The frame and factor
// buffers are shared statics, so epochs must not overlap.
const KfNoise kf_processnoise_defaults = {0.014, 0.0014, 0.0014, 4.2};
const KfNoise kf_processnoise_highppb = {0.014, 0.0014, 0.012, 4.2};
const KfNoise kf_processnoise_ped = {0.007, 0.0007, 0.0012, 0.014};
const KfNoise kf_processnoise_dp = {0.0014, 0.00014, 0.012, 0.014};

// No configuration holds the position of a slow receiver: a held position
// whose covariance keeps shrinking freezes the error of the moment at rest
// and reports it as ever more accurate (the rule of KF_UpdateState stays for
// a configuration that asks for it).
const KfConfig KF_config_GENERIC = {0, 0, &kf_processnoise_defaults, &kf_processnoise_dp};
const KfConfig KF_config_GENERIC_HIGHPPB = {0, 0, &kf_processnoise_highppb, &kf_processnoise_dp};
const KfConfig KF_config_PEDESTRIAN = {0, 0, &kf_processnoise_ped, &kf_processnoise_dp};

// The one filter instance; KF_InitKalman clears it and returns its address, so a new start
// overwrites the running filter.
KfState KF_state;

namespace {

const double kC = 299792458.0;
// GPS L1 carrier in Hz; the oscillator offset is taken relative to it.
const double kL1 = 1575420000.0;

// Frame of the current epoch. A failed NAV_LocalUnitVect leaves the previous contents here, which
// is why the update also depends on frame_ok.
NavLocalFrame loc;
double UD[KF_PACKED];

// 0-based element (i, j) of a packed matrix, either triangle.
inline int pk(int i, int j) { return i <= j ? KF_IDX(i + 1, j + 1) : KF_IDX(j + 1, i + 1); }

inline bool finite_all(const double* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

// Keeps the low 16 bits, so large values wrap in the debug words instead of saturating as with
// clamp16.
inline uint16_t trunc16(double v) { return (uint16_t)((uint32_t)KRN_ClampI32(v) & 0xFFFFu); }

inline uint16_t clamp16(double v) { return (uint16_t)KRN_ClampI16(v); }

inline double dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Geodetic position, NEU velocity and speed from pos and vel.
void kf_convert(KfState* s) {
    UD_position p{};
    p.x = s->pos[0];
    p.y = s->pos[1];
    p.z = s->pos[2];
    UD_UP_calcLlaFromXyz(&p);
    // The velocity conversion below is handed p, so the geodetic position and its sines and
    // cosines have to be ready first.
    UD_UP_calcSinCosFromLla(&p);
    s->lat = p.lat;
    s->lon = p.lon;
    s->alt = p.alt;
    UD_velocity v{};
    v.vx = s->vel[0];
    v.vy = s->vel[1];
    v.vz = s->vel[2];
    UD_UV_calcNeuFromXyz(&v, &p);
    s->vel_n = v.vel_n;
    s->vel_e = v.vel_e;
    s->vel_u = v.vel_u;
    s->speed = std::sqrt(s->vel_n * s->vel_n + s->vel_e * s->vel_e);
}

// Covers the values that propagation changes, including the whole covariance; one NaN or infinity
// anywhere fails the state.
bool state_finite(const KfState* s) {
    return finite_all(s->pos, 3) && finite_all(s->vel, 3) && std::isfinite(s->clock) && std::isfinite(s->drift) &&
           finite_all(s->cov, KF_PACKED);
}

}  // namespace

// A mode above 1 or a null state returns -1 and leaves the configuration alone. Mode 0 ignores
// tcxo_ppb.
int16_t KF_configure(KfState* state, uint32_t nav_mode, int16_t tcxo_ppb) {
    if (nav_mode > 1 || !state)
        return -1;
    if (nav_mode == 0)
        state->config = &KF_config_PEDESTRIAN;
    else
        state->config = (uint16_t)tcxo_ppb >= 2500 ? &KF_config_GENERIC_HIGHPPB : &KF_config_GENERIC;
    return 0;
}

KfState* KF_InitKalman(uint32_t nav_mode, int16_t tcxo_ppb, const UD_position* position, const UD_velocity* velocity,
                       const double clock3[3]) {
    KfState* s = &KF_state;
    std::memset(s, 0, sizeof(*s));
    // Set before KF_configure so that a rejected nav_mode still leaves a usable configuration
    // pointer.
    s->config = &KF_config_GENERIC;
    s->pos[0] = position->x;
    s->pos[1] = position->y;
    s->pos[2] = position->z;
    s->lat = position->lat;
    s->lon = position->lon;
    s->alt = position->alt;
    s->vel[0] = velocity->vx;
    s->vel[1] = velocity->vy;
    s->vel[2] = velocity->vz;
    s->vel_n = velocity->vel_n;
    s->vel_e = velocity->vel_e;
    s->vel_u = velocity->vel_u;
    s->speed = std::sqrt(s->vel_n * s->vel_n + s->vel_e * s->vel_e);
    // The clock term starts from zero and not from clock3[0]; only drift and its sigma are taken
    // over.
    s->clock = 0.0;
    s->drift = clock3[1];
    s->drift_sigma = clock3[2];
    s->skip_count = 0;
    s->weak_score = 0;
    // Variances in state order: position and velocity for north, east and up, then clock term and
    // drift. 100 means a position sigma of 10 m per axis; the cross terms stay zero from the
    // memset.
    static const double diag[KF_N] = {100.0, 0.5, 100.0, 0.5, 100.0, 0.5, 4.0, 1.0};
    for (int i = 0; i < KF_N; ++i)
        s->cov[pk(i, i)] = diag[i];
    KF_configure(s, nav_mode, tcxo_ppb);
    return s;
}

// Shifts the clock term alone; the covariance is unchanged.
double KF_AdjustClock(KfState* state, const double* correction) {
    state->clock -= *correction;
    return state->clock;
}

// Each output holds position variance, position-velocity cross terms and velocity variance, with
// north and east summed for the horizontal one. Either pointer may be null and then adds nothing
// to the returned position variance. Right after KF_InitKalman the horizontal values are 200, 0,
// 1, the vertical ones 100, 0, 0.5, and the return is 300.
double NAV_KF_getCovariances(const KfState* state, double* horizontal_out, double* vertical_out) {
    const double* P = state->cov;
    double result = 0.0;
    if (horizontal_out) {
        horizontal_out[0] = P[KF_IDX(1, 1)] + P[KF_IDX(3, 3)];
        horizontal_out[1] = P[KF_IDX(1, 2)] + P[KF_IDX(2, 3)] + P[KF_IDX(1, 4)] + P[KF_IDX(3, 4)];
        horizontal_out[2] = P[KF_IDX(2, 2)] + P[KF_IDX(4, 4)];
        result += horizontal_out[0];
    }
    if (vertical_out) {
        vertical_out[0] = P[KF_IDX(5, 5)];
        vertical_out[1] = P[KF_IDX(5, 6)];
        vertical_out[2] = P[KF_IDX(6, 6)];
        result += vertical_out[0];
    }
    return result;
}

// Moves the position along the velocity and returns the interval in seconds corrected for drift.
// The caller must use that same T for noise and covariance, so that all three cover one interval.
double KF_PropKalmanState(KfState* state, double dt_ms) {
    const double s = RM_RF_data.ms_scale;
    const double r = s * kC / (state->drift + kC);
    const double T = dt_ms * r * 0.001;
    for (int i = 0; i < 3; ++i)
        state->pos[i] += state->vel[i] * T;
    UD_position p{};
    p.x = state->pos[0];
    p.y = state->pos[1];
    p.z = state->pos[2];
    UD_UP_calcLlaFromXyz(&p);
    state->lat = p.lat;
    state->lon = p.lon;
    state->alt = p.alt;
    const double epoch_scale = s * kL1 / (kL1 - (double)xo.offset);
    // Only the mismatch between the estimated drift and the oscillator offset moves the clock
    // term. With scale 1, offset 0, drift 30 m/s and 1000 ms it changes by about -30 m; when drift
    // / c equals -offset / L1 it stands still.
    state->clock += (r - epoch_scale) * dt_ms * kC * 0.001;
    return T;
}

// Each group of three holds the velocity, cross and position terms of white acceleration noise:
// S*T, S*T^2/2 and S*T^3/3. For S = 0.014 and T = 1 these are 0.014, 0.007 and about 0.00467.
void KF_ProcessNoise(const KfNoise* table, double T, double q[9]) {
    const double S[3] = {table->s_h, table->s_v, table->s_f};
    for (int k = 0; k < 3; ++k) {
        q[3 * k] = S[k] * T;
        q[3 * k + 1] = S[k] * T * T / 2.0;
        q[3 * k + 2] = (S[k] * T * T / 2.0) * T * 0.6666666667;
    }
    // The clock term gets extra noise of its own, beyond what the drift noise feeds into it.
    q[8] += table->s_g * T;
}

void KF_CovProp(double cov[KF_PACKED], const double q[9], double T) {
    double P[KF_N][KF_N];
    // Works on a full square copy so that rows and columns can be added in place. The rate rows
    // and columns are only read, so no sum picks up an already changed value. From the initial 100
    // and 0.5 with T = 1, the position variance becomes 100.5 and the cross term 0.5, before
    // noise.
    for (int i = 0; i < KF_N; ++i)
        for (int j = 0; j < KF_N; ++j)
            P[i][j] = cov[pk(i, j)];
    // F P: row a (position type) += T row a + 1.
    for (int a = 0; a < KF_N; a += 2)
        for (int j = 0; j < KF_N; ++j)
            P[a][j] += T * P[a + 1][j];
    // (F P) F^T: column a += T column a + 1.
    for (int a = 0; a < KF_N; a += 2)
        for (int i = 0; i < KF_N; ++i)
            P[i][a] += T * P[i][a + 1];
    // North and east share the first noise group; up takes the second and clock the third.
    static const int qbase[4] = {0, 0, 3, 6};
    for (int pair = 0; pair < 4; ++pair) {
        const int a = 2 * pair, b = a + 1, o = qbase[pair];
        P[a][a] += q[o + 2];
        P[a][b] += q[o + 1];
        P[b][a] += q[o + 1];
        P[b][b] += q[o];
    }
    for (int j = 0; j < KF_N; ++j)
        for (int i = 0; i <= j; ++i)
            cov[pk(i, j)] = P[i][j];
}

uint32_t KF_MeasResiduals(KfMeasSet* set, const SDB_SI_entry* const channels[16], const NavResidualSet* rs,
                          uint16_t pr_keep, uint16_t dr_keep, const double pos[3]) {
    uint16_t* dbg = NAV_DBG_data.kind3;
    uint32_t n = 0;
    set->clock_mask = 0;
    for (int k = 0; k < 16; ++k) {
        const uint16_t bit = (uint16_t)(1u << k);
        // A channel counts only if both its range and its rate were kept, since each pair fills
        // two consecutive measurements.
        if (channels[k] && (pr_keep & dr_keep & bit) && n < 16) {
            set->z[2 * n] = rs->pr_res[k];
            set->z[2 * n + 1] = rs->dr_res[k];
            // The range variance also carries the satellite position variance; the rate variance
            // does not.
            set->R[2 * n] = NAV_getCodeMeasVar((uint16_t)k) + NAV_getSVPosVar(channels[k], pos);
            set->R[2 * n + 1] = NAV_getCarrMeasVar((uint16_t)k);
            for (int c = 0; c < 3; ++c)
                set->rows[n][c] = rs->los_neu[k][c];
            // The bit belongs to the pair index n and not to channel k, because kept channels are
            // packed without gaps.
            set->clock_mask = (uint16_t)(set->clock_mask | (1u << n));
            ++n;
        }
        // The debug words are written for all 16 channels, including those left out of the set.
        dbg[(156 + 4 * k) / 2] = clamp16(rs->pr_res[k]);
        dbg[(158 + 4 * k) / 2] = trunc16(rs->dr_res[k] * 100.0);
    }
    dbg[52 / 2] = rs->valid;
    dbg[58 / 2] = rs->valid;
    set->n_pairs = n;
    return n;
}

// Adds a pair that observes only the up axis: no height correction, and a vertical speed
// correction of -vel_u, which pulls it to zero. A full set of 16 pairs is left as it is.
void KF_AddAltitudeHold(KfMeasSet* set, const KfState* state) {
    const uint32_t p = set->n_pairs;
    if (p >= 16)
        return;
    set->rows[p][0] = 0.0;
    set->rows[p][1] = 0.0;
    set->rows[p][2] = 1.0;
    set->z[2 * p] = 0.0;
    set->z[2 * p + 1] = -state->vel_u;
    set->R[2 * p] = 1.0;
    set->R[2 * p + 1] = 0.5;
    // A constraint says nothing about the receiver clock, so its row must not touch the clock
    // states.
    set->clock_mask = (uint16_t)(set->clock_mask & ~(1u << p));
    set->n_pairs = p + 1;
}

// Constrains the direction across the horizontal motion, so that two satellites correct along the
// track and the heading stays. For north 3 and east 4 the row is (-0.8, 0.6).
void KF_AddHeadingHold(KfMeasSet* set, const KfState* state) {
    const uint32_t p = set->n_pairs;
    if (p >= 16)
        return;
    const double h = std::sqrt(state->vel_n * state->vel_n + state->vel_e * state->vel_e);
    // Almost at rest there is no usable direction and h could be a zero divisor, so north is held
    // instead.
    if (h < 0.01) {
        set->rows[p][0] = 1.0;
        set->rows[p][1] = 0.0;
    } else {
        set->rows[p][0] = -state->vel_e / h;
        set->rows[p][1] = state->vel_n / h;
    }
    set->rows[p][2] = 0.0;
    set->z[2 * p] = 0.0;
    set->z[2 * p + 1] = 0.0;
    set->R[2 * p] = 1.0;
    set->R[2 * p + 1] = 0.5;
    set->clock_mask = (uint16_t)(set->clock_mask & ~(1u << p));
    set->n_pairs = p + 1;
}

// Factors the covariance as U D U^T, with D on the packed diagonal and the unit diagonal of U
// implied. Columns go from last to first because each needs the later ones. A pair with variances
// 100.5 and 0.5 and cross term 0.5 gives d = 0.5, u = 1 and then d = 100.
int16_t KF_CovToUD(const double cov[KF_PACKED], double ud[KF_PACKED]) {
    // 1-based indices as in the packed rule.
    for (int j = KF_N; j >= 1; --j) {
        double d = cov[KF_IDX(j, j)];
        for (int k = j + 1; k <= KF_N; ++k) {
            const double u = ud[KF_IDX(j, k)];
            d -= ud[KF_IDX(k, k)] * u * u;
        }
        // A pivot that is not positive means the matrix is not positive definite; the negated test
        // also catches NaN. On -1 ud is only partly written and must not be used.
        if (!(d > 0.0) || !std::isfinite(d))
            return -1;
        ud[KF_IDX(j, j)] = d;
        for (int i = 1; i < j; ++i) {
            double v = cov[KF_IDX(i, j)];
            for (int k = j + 1; k <= KF_N; ++k)
                v -= ud[KF_IDX(k, k)] * ud[KF_IDX(i, k)] * ud[KF_IDX(j, k)];
            ud[KF_IDX(i, j)] = v / d;
        }
    }
    return 0;
}

// Adds d * u * u^T column by column. Column i is assigned in step i before later steps add to it,
// so cov needs no clearing beforehand.
void KF_UDToCov(const double ud[KF_PACKED], double cov[KF_PACKED]) {
    cov[KF_IDX(1, 1)] = ud[KF_IDX(1, 1)];
    for (int i = 2; i <= KF_N; ++i) {
        const double d = ud[KF_IDX(i, i)];
        for (int k = 1; k < i; ++k) {
            const double uk = ud[KF_IDX(k, i)];
            for (int l = 1; l <= k; ++l)
                cov[KF_IDX(l, k)] += d * ud[KF_IDX(l, i)] * uk;
        }
        for (int k = 1; k < i; ++k)
            cov[KF_IDX(k, i)] = d * ud[KF_IDX(k, i)];
        cov[KF_IDX(i, i)] = d;
    }
}

// Processes each scalar on its own, which needs no matrix inverse but requires independent errors
// and every R above zero. One state with variance 100, R = 25 and z = 10 gives alpha 125, variance
// 20 and a correction of 8.
void KF_UD_MeasUpdate(double ud[KF_PACKED], KfMeasSet* set) {
    double* x = set->x;
    for (int i = 0; i < KF_N; ++i)
        x[i] = 0.0;
    const uint32_t n_pairs = set->n_pairs > 16 ? 16 : set->n_pairs;
    for (uint32_t m = 0; m < 2 * n_pairs; ++m) {
        const uint32_t p = m / 2;
        const double* a = set->rows[p];
        const bool clk = (set->clock_mask >> p) & 1u;
        // Even measurements are ranges and see the position states; odd ones are rates and see the
        // velocity states one index higher.
        const int off = (int)(m & 1u);   // 0 position, 1 velocity
        double h[KF_N] = {0};
        h[KF_X_PN + off] = a[0];
        h[KF_X_PE + off] = a[1];
        h[KF_X_PU + off] = a[2];
        if (clk)
            h[KF_X_CLK + off] = 1.0;
        // The corrections so far already explain part of z, so their predicted share is subtracted
        // before the next one is formed.
        double y = 0.0;
        for (int i = 0; i < KF_N; ++i)
            y += h[i] * x[i];
        // f := U^T h (1-based U(j,k) at KF_IDX(j, k), unit diagonal).
        double f[KF_N + 1], g[KF_N + 1], b[KF_N + 1];
        for (int k = 1; k <= KF_N; ++k) {
            double v = h[k - 1];
            for (int j = 1; j < k; ++j)
                v += ud[KF_IDX(j, k)] * h[j - 1];
            f[k] = v;
            g[k] = ud[KF_IDX(k, k)] * v;
        }
        // Grows from the measurement variance to the full innovation variance, which finally
        // scales the gain in b.
        double alpha = set->R[m];
        for (int k = 1; k <= KF_N; ++k) {
            const double alpha2 = alpha + f[k] * g[k];
            ud[KF_IDX(k, k)] = ud[KF_IDX(k, k)] * alpha / alpha2;
            // Uses alpha from before this column; the new value is stored only after the column is
            // done.
            const double lambda = -f[k] / alpha;
            b[k] = g[k];
            for (int j = 1; j < k; ++j) {
                const double u = ud[KF_IDX(j, k)];
                // U takes the old b[j], and b[j] then takes the old u; swapping the two lines
                // would spoil both factor and gain.
                ud[KF_IDX(j, k)] = u + b[j] * lambda;
                b[j] += u * g[k];
            }
            alpha = alpha2;
        }
        const double innov = (set->z[m] - y) / alpha;
        for (int i = 0; i < KF_N; ++i)
            x[i] += b[i + 1] * innov;
    }
}

// Applies the corrections to the state and reduces the residuals to match. state->cov must already
// hold the updated covariance, because drift_sigma is read from it. A correction that is not
// finite returns -1 with nothing changed.
int16_t KF_UpdateState(KfState* state, const KfMeasSet* set, const NavLocalFrame* frame, NavResidualSet* rs,
                       int16_t alt_hold) {
    const double* x = set->x;
    if (!finite_all(x, KF_N))
        return -1;
    const double dN = x[KF_X_PN], dE = x[KF_X_PE], dvN = x[KF_X_VN], dvE = x[KF_X_VE];
    // Under altitude hold the height stays and the vertical speed is cancelled outright, whatever
    // the filter estimated.
    const double dU = alt_hold ? 0.0 : x[KF_X_PU];
    const double dvU = alt_hold ? -state->vel_u : x[KF_X_VU];
    for (int i = 0; i < 3; ++i)
        state->vel[i] += dvN * frame->north[i] + dvE * frame->east[i] + dvU * frame->up[i];
    const double s_old = state->speed * state->speed;
    // Must run before kf_convert, as it needs the old vel_n and vel_e to predict the new speed.
    const double s_new = (state->vel_n + dvN) * (state->vel_n + dvN) + (state->vel_e + dvE) * (state->vel_e + dvE);
    // The position may be held only below speed 3, when the receiver is slowing or no faster than
    // 0.5, is not confirmed static, has at least 20 fixes, and the configuration asks for it.
    const bool move = s_new >= 9.0 || (s_new >= s_old && s_new > 0.25) ||
                      (NavState.mode & NAV_MODE_STATIC_CONFIRMED) || state->config->hold_when_slow == 0 ||
                      NavState.fix_count < 20;
    const double dpos[3] = {dN, dE, dU};
    const double dvel[3] = {dvN, dvE, dvU};
    if (move) {
        for (int i = 0; i < 3; ++i)
            state->pos[i] += dN * frame->north[i] + dE * frame->east[i] + dU * frame->up[i];
        // Range residuals change only if the position did; otherwise they would describe a move
        // that was not made.
        for (int k = 0; k < 16; ++k)
            if (rs->valid & (1u << k))
                rs->pr_res[k] -= dot3(rs->los_neu[k], dpos);
    }
    kf_convert(state);
    for (int k = 0; k < 16; ++k)
        if (rs->valid & (1u << k))
            rs->dr_res[k] -= dot3(rs->los_neu[k], dvel);
    // The signs follow NAV_Residuals, where the clock term is subtracted and the drift added, so a
    // positive residual raises one and lowers the other.
    state->clock += x[KF_X_CLK];
    state->drift -= x[KF_X_DRIFT];
    const double p88 = state->cov[KF_IDX(8, 8)];
    state->drift_sigma = std::sqrt(p88 > 0.0 ? p88 : 0.0);
    return 0;
}

// Returns KF_RESULT_FULL for four or more satellites, KF_RESULT_HOLD for two or three with
// constraints, and 0 when the epoch was only propagated or was rejected.
int16_t KF_KalmanMain(KfState* state, void* meas_storage, const SDB_SI_entry* const channels[16], double dt_ms,
                      NavResidualSet* residual_set) {
    // Built inside the caller's buffer, which must be large enough and aligned for KfMeasSet; the
    // parentheses start it zeroed.
    KfMeasSet* set = new (meas_storage) KfMeasSet();
    uint16_t* dbg = NAV_DBG_data.kind3;
    // A full copy, so that a failed propagation can be undone completely.
    const KfState entry = *state;

    const double T = KF_PropKalmanState(state, dt_ms);
    const KfNoise* table =
        (NavState.mode & NAV_MODE_STATIC_CONFIRMED) ? state->config->noise_static : state->config->noise;
    KF_ProcessNoise(table, T, set->q);
    KF_CovProp(state->cov, set->q, T);
    if (!state_finite(state)) {
        // A non-finite interval or drift: no epoch.
        *state = entry;
        state->skip_count++;
        return 0;
    }
    for (int i = 0; i < 9; ++i)
        dbg[(64 + 2 * i) / 2] = trunc16(set->q[i]);
    for (int i = 0; i < KF_PACKED; ++i)
        dbg[(84 + 2 * i) / 2] = trunc16(state->cov[i]);

    const bool frame_ok = NAV_LocalUnitVect(&loc, state->pos) == 0;
    const double sv[6] = {state->pos[0], state->pos[1], state->pos[2], state->vel[0], state->vel[1], state->vel[2]};
    const double cd[2] = {state->clock, state->drift};
    NAV_Residuals(channels, sv, cd, &loc, residual_set);

    // The screening gets the propagated state and its covariances as the reference for judging the
    // channels.
    NavAidBlock prior{};
    for (int i = 0; i < 3; ++i) {
        prior.pos[i] = state->pos[i];
        prior.vel[i] = state->vel[i];
    }
    prior.clock = state->clock;
    prior.drift = state->drift;
    prior.drift_unc = state->drift_sigma;
    NAV_KF_getCovariances(state, prior.hor_cov, prior.ver_cov);
    uint16_t pr_keep = 0, dr_keep = 0;
    NAV_PreRAIM2(channels, residual_set, &prior, &pr_keep, &dr_keep, 3);

    const uint16_t valid = residual_set->valid;
    // Records the channels that had a satellite but were refused by the screening; failed
    // satellites are masked out separately below.
    NavState.preraim_pos_excl = (uint16_t)(valid & ~pr_keep);
    NavState.preraim_vel_excl = (uint16_t)(valid & ~dr_keep);
    NavState.raim_pos_excl = 0;
    NavState.raim_vel_excl = 0;
    dbg[54 / 2] = NavState.preraim_pos_excl;
    dbg[60 / 2] = NavState.preraim_vel_excl;

    // Channels whose satellite is marked failed take no part.
    const uint16_t usable = (uint16_t)~NavState.svfail_mask;
    const uint32_t n =
        KF_MeasResiduals(set, channels, residual_set, (uint16_t)(pr_keep & usable), (uint16_t)(dr_keep & usable),
                         state->pos);

    // Rises in epochs with few satellites and falls in better ones, never below zero. Three epochs
    // with two satellites bring it from 0 to 12, and one with four then lowers it to 9.
    int32_t ws = state->weak_score;
    if (n >= 6)
        ws = 0;
    else if (n == 5)
        ws -= 5;
    else if (n == 4)
        ws -= 3;
    else if (n == 3)
        ws += 1;
    else if (n == 2)
        ws += 4;
    else
        ws += 5;
    state->weak_score = ws < 0 ? 0 : ws;

    // Two satellites leave the flag as it was: they can continue a running filter but cannot
    // restart it after an epoch with fewer than two.
    if (n < 2)
        NavState.control = (uint16_t)(NavState.control & ~NAV_CONTROL_KF_UPDATE);
    else if (n >= 3)
        NavState.control = (uint16_t)(NavState.control | NAV_CONTROL_KF_UPDATE);

    if (n >= 2 && (NavState.control & NAV_CONTROL_KF_UPDATE) && frame_ok) {
        const int16_t result = n < 4 ? KF_RESULT_HOLD : KF_RESULT_FULL;
        // Three satellites plus altitude hold, or two plus both holds, make four pairs, which is
        // eight measurements for the eight states.
        if (n < 4)
            KF_AddAltitudeHold(set, state);
        if (n < 3)
            KF_AddHeadingHold(set, state);
        // The result goes to a local copy first, so a failed factorisation or a value that is not
        // finite leaves the propagated covariance in place.
        double cov[KF_PACKED] = {0};
        if (KF_CovToUD(state->cov, UD) == 0) {
            KF_UD_MeasUpdate(UD, set);
            KF_UDToCov(UD, cov);
            if (finite_all(cov, KF_PACKED) && finite_all(set->x, KF_N)) {
                // The covariance is stored before KF_UpdateState, which derives the drift sigma
                // from it.
                std::memcpy(state->cov, cov, sizeof(cov));
                KF_UpdateState(state, set, &loc, residual_set, n < 4 ? 1 : 0);
                state->skip_count = 0;
                return result;
            }
        }
        // Not a usable update: the epoch only propagates.
    }
    // Counts the epochs in a row without a measurement update; a successful one sets it back to
    // zero.
    state->skip_count++;
    return 0;
}
