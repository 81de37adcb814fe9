// Least-squares position solution: iterated weighted least squares over
// [clock, x, y, z], the RAIM exclusion loop, altitude aiding, conversions
// and covariances of the solution record.
#include "nav_lsq.h"

#include <cmath>
#include <cstring>

#include "krn_trace.h"
#include "mp_pr.h"
#include "nav_aiding.h"
#include "nav_geom.h"
#include "nav_geometry.h"
#include "nav_lsqv.h"
#include "nav_state.h"
#include "nav_task.h"
#include "qposlib.h"
#include "sdb_si.h"
#include "ud_up.h"

// Solves for position by linearising the pseudoranges around a prior, summing weighted normal
// equations, inverting them and stepping until the correction is small. NAV_LSq drives this: it
// repeats NAV_LsqP_Calc with one more channel excluded as long as NAV_LsqRAIM names a new one,
// then runs the velocity solution and the conversions. The solution record carries the data
// between the steps: line-of-sight vectors, residuals and the inverted cov_pos feed RAIM, velocity
// and the covariance split. NAV_2DLSq wraps the same path for three satellites plus an aiding
// altitude and builds its own starting point.
NAV_VOLATILE NAV_volatile;

// `mode` bit of NavState: the fix of this epoch is altitude-aided.
#define NAV_MODE_ALT_AIDED 0x0100u
// Word of the options field in the least-squares debug message.
#define NAV_DBG_LSQ_OPTIONS_WORD 52

static const double kSingular = 1e-12;
static const int kMaxIterations = 8;

// NAV_LSq does not clear excl_pos, so bits left there keep channels out of the next fix; zeroing
// the masks here readmits them.
void NAV_InitLsqStructure(NAV_VOLATILE* solution) {
    memset(solution->pos, 0, sizeof solution->pos);
    memset(solution->vel, 0, sizeof solution->vel);
    solution->clock = 0.0;
    solution->drift = 0.0;
    solution->flags = 0;
    solution->excl_pos = 0;
    solution->excl_vel = 0;
    memset(solution->los, 0, sizeof solution->los);
    memset(solution->sv_cross, 0, sizeof solution->sv_cross);
    memset(solution->res_pos, 0, sizeof solution->res_pos);
    memset(solution->res_vel, 0, sizeof solution->res_vel);
    memset(solution->cov_pos, 0, sizeof solution->cov_pos);
    memset(solution->cov_vel, 0, sizeof solution->cov_vel);
    solution->alt_sens = 0.0;
}

// Geodetic position and trigonometric terms are computed once and kept until a position step
// clears their flags. Each stage needs the one before, so LSQ_OPT_CONV_NEU alone (0x0400) matches
// both masks and runs all three stages on a fresh position.
int16_t NAV_LSqConv(NAV_VOLATILE* solution, uint16_t options) {
    if (!(solution->flags & LSQ_F_HAVE_LLA) && (options & 0x0700u)) {
        UD_position p;
        memset(&p, 0, sizeof p);
        p.x = solution->pos[0];
        p.y = solution->pos[1];
        p.z = solution->pos[2];
        double lla[3] = {0.0, 0.0, 0.0};
        UD_UP_calculateDatum(&p, lla, 0);
        solution->lat = lla[0];
        solution->lon = lla[1];
        solution->alt = lla[2];
        solution->flags |= LSQ_F_HAVE_LLA;
    }
    if (!(solution->flags & LSQ_F_HAVE_TRIG) && (options & 0x0600u)) {
        NAV_CalcTrigPos(&solution->lat);
        solution->flags |= LSQ_F_HAVE_TRIG;
    }
    if (options & LSQ_OPT_CONV_NEU) {
        NAV_ECEFVeltoWGS84Vel(solution, &solution->lat);
        solution->flags |= LSQ_F_HAVE_NEU;
    }
    return 0;
}

// The row is minus the up vector because NAV_LsqP_Calc subtracts the solved step: a fix 10 m below
// alt_aid gives d = 10 * alt_weight, a step along -up, and so a position moved up. The clock
// element stays 0, as altitude does not depend on the clock.
void NAV_Lsq_AltAiding(NAV_VOLATILE* solution, double rhs[4], double alt_aid, double alt_weight, double h_out[4]) {
    NAV_LSqConv(solution, LSQ_OPT_CONV_TRIG);
    h_out[0] = 0.0;
    h_out[1] = -solution->cos_lat * solution->cos_lon;
    h_out[2] = -solution->cos_lat * solution->sin_lon;
    h_out[3] = -solution->sin_lat;
    const double d = (alt_aid - solution->alt) * alt_weight;
    for (int i = 1; i < 4; ++i)
        rhs[i] += h_out[i] * d;
    NAV_Lsq_Rank1Add4SC(solution->cov_pos, h_out, alt_weight);
    solution->flags |= LSQ_F_ALT_AIDED;
}

// Horizontal displacement per metre of aiding-altitude error.
static void lsq_alt_sens(NAV_VOLATILE* solution, const double h[4], double alt_weight) {
    double g[4];
    NAV_Lsq_MxV4SCnd(solution->cov_pos, h, g);
    g[0] = 0.0;
    const double c = NAV_Lsq_Dot4(h, g);
    // Squared length less the squared vertical part leaves the horizontal part: a shift of (3, 0,
    // 4) with up along z gives 25 - 16 = 9, so 3 m. The clamp below absorbs a slightly negative
    // value from rounding.
    const double q = NAV_Lsq_Dot4(g, g) - c * c;
    solution->alt_sens = std::sqrt(q > 0.0 ? q : 0.0) * alt_weight;
}

// Each pass rebuilds the normal equations at the current position. There are three outcomes:
// LSQ_F_POS_OK on convergence, LSQ_F_POS_FAIL on too few measurements, a singular matrix or a
// non-finite step, and neither flag when kMaxIterations run out. Test for LSQ_F_POS_OK, not for
// the absence of the failure flag.
void NAV_LsqP_Calc(NAV_VOLATILE* solution, const SDB_SI_entry* const channels[16], uint16_t pos_mask,
                   const double pos_weights[16], const NavAidBlock* prior, uint16_t options) {
    if (options & LSQ_OPT_INIT_POS) {
        for (int i = 0; i < 3; ++i)
            solution->pos[i] = prior->pos[i];
        solution->clock = prior->clock;
        solution->flags = 0;
    }
    int it = 0;
    for (; it < kMaxIterations; ++it) {
        const uint16_t mask = NAV_MaskWithout(pos_mask, solution->excl_pos);
        double r[4] = {0.0, 0.0, 0.0, 0.0};
        double h[4] = {0.0, 0.0, 0.0, 0.0};
        memset(solution->cov_pos, 0, sizeof solution->cov_pos);
        int count = 0;
        for (int k = 0; k < 16; ++k) {
            if (channels[k] == nullptr)
                continue;
            // Computed even for channels outside the position mask, because the velocity solution
            // reads los under its own mask and does not recompute it.
            const double rho = NAV_ComputeLos(channels[k], solution->pos, solution->los[k]);
            if (!(mask & (1u << k)))
                continue;
            ++count;
            // Measured minus predicted, with predicted = rho - clock. A larger clock and a move
            // towards the satellite both lower the prediction, so the row [1, los] solves for
            // minus the state change and the step is subtracted.
            solution->res_pos[k] = MP_PR_data.pseudorange[k] - rho + solution->clock;
            const double w = pos_weights[k];
            const double f = solution->res_pos[k] * w;
            r[0] += f;
            for (int i = 0; i < 3; ++i)
                r[i + 1] += f * solution->los[k][i];
            NAV_Lsq_Rank1Add3SC(solution->cov_pos, solution->los[k], w);
        }
        // Three satellites leave the four unknowns one equation short; the altitude supplies it,
        // and count becomes 4 to pass the check below.
        if (count == 3 && (options & LSQ_OPT_ALT_AID_3)) {
            NAV_Lsq_AltAiding(solution, r, prior->alt_aid, prior->alt_weight, h);
            count = 4;
        } else if (count >= 4 && (options & LSQ_OPT_ALT_AID_ALL)) {
            NAV_Lsq_AltAiding(solution, r, prior->alt_aid, prior->alt_weight, h);
            // Here the altitude only supports a fix that has enough satellites, so the mark is
            // taken back; it stands for fixes that need the altitude as fourth measurement.
            solution->flags &= (uint16_t)~LSQ_F_ALT_AIDED;
            ++count;
        }
        // The inverse overwrites the normal matrix, so after a success cov_pos is the covariance
        // that RAIM and NAV_LSq_getCovariances read.
        if (count < 4 || NAV_Lsq_Inv4SC(solution->cov_pos, nullptr, kSingular, 1) != 0) {
            solution->flags |= LSQ_F_POS_FAIL;
            return;
        }
        double d[4];
        NAV_Lsq_MxV4SCnd(solution->cov_pos, r, d);
        const double step = NAV_Lsq_Dot4(d, d);
        // A non-finite step is no solution: the state of the last completed
        // iteration stays.
        if (!std::isfinite(step)) {
            solution->flags |= LSQ_F_POS_FAIL;
            return;
        }
        solution->clock -= d[0];
        for (int i = 0; i < 3; ++i)
            solution->pos[i] -= d[i + 1];
        // The position has moved, so dropping the LSQ_F_HAVE flags forces the next altitude aiding
        // or NAV_LSqConv to convert the new point. Only the altitude mark survives.
        solution->flags &= LSQ_F_ALT_AIDED;
        // Squared metres over clock and position together: a step under 2 m ends the loop, while 3
        // m in x alone gives 9 and another pass.
        if (step < 4.0) {
            solution->flags |= LSQ_F_POS_OK;
            if (solution->flags & LSQ_F_ALT_AIDED)
                lsq_alt_sens(solution, h, prior->alt_weight);
            return;
        }
    }
    if (Trace_LogLevel & TRACE_NAV)
        QPOS_DbgMsgF("NAV LSQ: iter: %d", it);
}

// A RAIM failure that names a channel excludes it and solves again. One that names none is retried
// with the altitude added, unless it is already in use; then the fix loses LSQ_F_POS_OK, which
// also suppresses the velocity solution. Bits already in excl_pos on entry stay in force.
int16_t NAV_LSq(NAV_VOLATILE* solution, const SDB_SI_entry* const channels[16], uint16_t pos_mask,
                const double pos_weights[16], uint16_t vel_mask, const double vel_weights[16],
                const NavAidBlock* prior, uint16_t options) {
    for (int i = 0; i < 3; ++i) {
        solution->pos[i] = prior->pos[i];
        solution->vel[i] = prior->vel[i];
    }
    uint16_t opts = options;
    if (opts & LSQ_OPT_POS) {
        for (;;) {
            NAV_LsqP_Calc(solution, channels, pos_mask, pos_weights, prior, opts);
            if (!(opts & LSQ_OPT_POS_RAIM) || !(solution->flags & LSQ_F_POS_OK))
                break;
            const uint16_t result = NAV_LsqRAIM(solution, channels, NAV_MaskWithout(pos_mask, solution->excl_pos),
                                                pos_weights, 0, NavState.pos_weight_var);
            if (!(result & NAV_RAIM_FAIL))
                break;
            const uint16_t bit = (uint16_t)(1u << (result & 0xFu));
            // A channel already out cannot be excluded again: taken as a
            // failure that names none, so the loop always ends.
            if ((result & NAV_RAIM_IDENTIFIED) && !(solution->excl_pos & bit)) {
                solution->excl_pos |= bit;
                continue;
            }
            if (opts & LSQ_OPT_ALT_AID_ALL) {
                solution->flags = (uint16_t)((solution->flags | LSQ_F_RAIM_FAIL) & ~LSQ_F_POS_OK);
                break;
            }
            opts |= LSQ_OPT_ALT_AID_ALL;
        }
    }
    solution->excl_vel = solution->excl_pos;
    NavState.raim_pos_excl = solution->excl_pos;
    if ((opts & LSQ_OPT_ALT_AID_ALL) || (solution->flags & LSQ_F_ALT_AIDED))
        NavState.mode |= NAV_MODE_ALT_AIDED;
    else
        NavState.mode &= (uint16_t)~NAV_MODE_ALT_AIDED;
    if ((opts & LSQ_OPT_VEL) && (solution->flags & LSQ_F_POS_OK))
        NAV_LsqV_Calc(solution, channels, vel_mask, vel_weights, prior, opts);
    NAV_DBG_data.kind2[NAV_DBG_LSQ_OPTIONS_WORD] = opts;
    // Accumulates over fixes, whereas raim_pos_excl above is overwritten by each one.
    NavState.raim_vel_excl |= solution->excl_vel;
    NAV_LSqConv(solution, opts);
    return 0;
}

// Elements 2, 5 and 9 are the x, y, z variances and 4, 7, 8 the xy, xz, yz covariances; the clock
// terms 0, 1, 3 and 6 are left out. Covariances count twice because one triangle is stored.
double NAV_LSq_covProjectXYZ(const double cov[10], const double u[3]) {
    return cov[2] * u[0] * u[0] + cov[5] * u[1] * u[1] + cov[9] * u[2] * u[2] +
           2.0 * (cov[4] * u[0] * u[1] + cov[7] * u[0] * u[2] + cov[8] * u[1] * u[2]);
}

// The trace is the same in any orthogonal axes, so the total less the variance along up is the
// horizontal variance, with no need for north and east vectors.
double NAV_LSq_getCovariances(NAV_VOLATILE* solution, double horizontal_out[3], double vertical_out[3]) {
    const double tp = solution->cov_pos[2] + solution->cov_pos[5] + solution->cov_pos[9];
    const double tv = solution->cov_vel[2] + solution->cov_vel[5] + solution->cov_vel[9];
    NAV_LSqConv(solution, LSQ_OPT_CONV_TRIG);
    const double u[3] = {solution->cos_lat * solution->cos_lon, solution->cos_lat * solution->sin_lon,
                         solution->sin_lat};
    vertical_out[0] = NAV_LSq_covProjectXYZ(solution->cov_pos, u);
    vertical_out[1] = 0.0;
    vertical_out[2] = NAV_LSq_covProjectXYZ(solution->cov_vel, u);
    horizontal_out[0] = tp - vertical_out[0];
    horizontal_out[1] = 0.0;
    horizontal_out[2] = tv - vertical_out[2];
    return tp;
}

// Takes latitude and longitude from the mean satellite position, so the start lies on the
// satellites' side of the Earth. A masked channel without an entry is not counted: three mask bits
// with one null entry give n = 2 and -1.
int16_t NAV_InitLsqP_2D(NavAidBlock* prior_out, const SDB_SI_entry* const channels[16], double altitude,
                        uint16_t pos_mask) {
    double sum[3] = {0.0, 0.0, 0.0};
    int n = 0;
    for (int k = 0; k < 16; ++k) {
        if (!(pos_mask & (1u << k)) || channels[k] == nullptr)
            continue;
        sum[0] += channels[k]->x;
        sum[1] += channels[k]->y;
        sum[2] += channels[k]->z;
        ++n;
    }
    if (n != 3)
        return -1;
    UD_position p;
    memset(&p, 0, sizeof p);
    p.x = sum[0] / 3.0;
    p.y = sum[1] / 3.0;
    p.z = sum[2] / 3.0;
    double lla[3] = {0.0, 0.0, 0.0};
    UD_UP_calculateDatum(&p, lla, 0);
    p.lat = lla[0];
    p.lon = lla[1];
    p.alt = altitude;
    UD_UP_calcSinCosFromLla(&p);
    UD_UP_calcXyzFromLla(&p);
    prior_out->pos[0] = p.x;
    prior_out->pos[1] = p.y;
    prior_out->pos[2] = p.z;
    return 0;
}

// The record is reset first, so a return of -1 leaves it cleared. The prior supplies only the
// aiding values and weights; velocity and clock start at zero.
int16_t NAV_2DLSq(NAV_VOLATILE* solution, const SDB_SI_entry* const channels[16], uint16_t pos_mask,
                  const double pos_weights[16], uint16_t vel_mask, const double vel_weights[16],
                  const NavAidBlock* prior) {
    NAV_InitLsqStructure(solution);
    NavAidBlock local;
    memset(&local, 0, sizeof local);
    local.alt_aid = prior->alt_aid;
    local.climb_aid = prior->climb_aid;
    local.alt_weight = prior->alt_weight;
    local.climb_weight = prior->climb_weight;
    if (NAV_InitLsqP_2D(&local, channels, prior->alt_aid, pos_mask) != 0)
        return -1;
    // 0x3555 selects position, velocity, both three-satellite aids, the conversions and both
    // initialisations. RAIM is left out: three satellites and an altitude just determine four
    // unknowns, with no redundancy to test.
    NAV_LSq(solution, channels, pos_mask, pos_weights, vel_mask, vel_weights, &local, 0x3555u);
    solution->flags |= LSQ_F_2D;
    return 0;
}

// A zero clock is a sufficient start because the clock enters each residual linearly, so the first
// step takes up its offset.
void NAV_InitLsqP(NavAidBlock* prior) {
    prior->pos[0] = UD_UP_data.x;
    prior->pos[1] = UD_UP_data.y;
    prior->pos[2] = UD_UP_data.z;
    prior->clock = 0.0;
}
