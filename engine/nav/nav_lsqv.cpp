// Least-squares velocity and the packed 4x4 matrix kit.
#include "nav_lsqv.h"

#include <cmath>

#include "krn_trace.h"
#include "mp_pr.h"
#include "ud_uv.h"

namespace {

// Solves velocity and clock drift from Doppler in one weighted least-squares step, and supplies
// the symmetric-matrix routines that the position solution shares. NAV_LsqV_Calc sums normal
// equations into cov_vel, can add a climb-rate row, inverts in place and applies the step. It
// relies on line-of-sight vectors and an exclusion mask already in the solution record, so the
// position fix must run first. Matrices are stored as one triangle of ten values; pk maps either
// index order to the same element, for example (1, 3) and (3, 1) to 7.
inline int pk(int i, int j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

void unpack(const double m[10], double a[4][4]) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            a[i][j] = m[pk(i, j)];
}

// 2x2 minor of rows 2 and 3, columns c1 < c2.
inline double s23(const double a[4][4], int c1, int c2) { return a[2][c1] * a[3][c2] - a[2][c2] * a[3][c1]; }

// 3x3 minor of a without row r and column c.
double minor3(const double a[4][4], int r, int c) {
    int rows[3], cols[3];
    for (int i = 0, n = 0; i < 4; ++i)
        if (i != r)
            rows[n++] = i;
    for (int j = 0, n = 0; j < 4; ++j)
        if (j != c)
            cols[n++] = j;
    const double(*m)[4] = a;
    auto e = [&](int i, int j) { return m[rows[i]][cols[j]]; };
    return e(0, 0) * (e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1)) - e(0, 1) * (e(1, 0) * e(2, 2) - e(1, 2) * e(2, 0)) +
           e(0, 2) * (e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0));
}

// Expands along row 0; the six 2x2 minors of rows 2 and 3 are computed once and shared by the four
// 3x3 minors.
double det_cofactor(const double a[4][4]) {
    const double s01 = s23(a, 0, 1), s02 = s23(a, 0, 2), s03 = s23(a, 0, 3);
    const double s12 = s23(a, 1, 2), s13 = s23(a, 1, 3), s23v = s23(a, 2, 3);
    const double m00 = a[1][1] * s23v - a[1][2] * s13 + a[1][3] * s12;
    const double m01 = a[1][0] * s23v - a[1][2] * s03 + a[1][3] * s02;
    const double m02 = a[1][0] * s13 - a[1][1] * s03 + a[1][3] * s01;
    const double m03 = a[1][0] * s12 - a[1][1] * s02 + a[1][2] * s01;
    return a[0][0] * m00 - a[0][1] * m01 + a[0][2] * m02 - a[0][3] * m03;
}

}  // namespace

double NAV_Lsq_Dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double NAV_Lsq_Dot4(const double a[4], const double b[4]) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

// Adds w * x * x^T to the stored triangle, so the caller must zero m before the first measurement.
void NAV_Lsq_Rank1Add4SC(double m[10], const double x[4], double w) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j <= i; ++j)
            m[pk(i, j)] += w * x[i] * x[j];
}

void NAV_Lsq_Rank1Add3SC(double m[10], const double u[3], double w) {
    const double x[4] = {1.0, u[0], u[1], u[2]};
    NAV_Lsq_Rank1Add4SC(m, x, w);
}

void NAV_Lsq_MxV4SCnd(const double m[10], const double x[4], double y[4]) {
    // Collected in a temporary so that y may be the same array as x.
    double r[4];
    for (int i = 0; i < 4; ++i) {
        r[i] = 0.0;
        for (int j = 0; j < 4; ++j)
            r[i] += m[pk(i, j)] * x[j];
    }
    for (int i = 0; i < 4; ++i)
        y[i] = r[i];
}

double NAV_Lsq_Det4SC(const double m[10]) {
    double a[4][4];
    unpack(m, a);
    return det_cofactor(a);
}

// Returns 1 with m untouched when the matrix is refused. Otherwise the inverse overwrites m, which
// works because the cofactors come from the unpacked copy; symmetry makes their usual transpose
// unnecessary. For diag(2, 4, 5, 10) both det and scale are 400, the ratio is 1, and element 0
// becomes 200 / 400 = 0.5.
int16_t NAV_Lsq_Inv4SC(double m[10], double* det_out, double threshold, int16_t full) {
    double a[4][4];
    unpack(m, a);
    const double det = det_cofactor(a);
    if (det_out)
        *det_out = det;
    // The test is relative to the matrix's scale: the determinant over the
    // product of the diagonal (at most 1 for a positive definite matrix,
    // whatever the units of the unknowns) against the threshold. A negative
    // or non-finite determinant or diagonal is refused.
    const double scale = a[0][0] * a[1][1] * a[2][2] * a[3][3];
    if (!(a[0][0] > 0.0 && a[1][1] > 0.0 && a[2][2] > 0.0 && a[3][3] > 0.0) || !(scale < HUGE_VAL) ||
        !(det > 0.0) || !(det >= threshold * scale))
        return 1;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j <= i; ++j) {
            // Without full only the diagonal is inverted, and the off-diagonal elements still hold
            // the input matrix.
            if (!full && i != j)
                continue;
            const double c = minor3(a, i, j) * (((i + j) & 1) ? -1.0 : 1.0);
            m[pk(i, j)] = c / det;
        }
    return 0;
}

// The row is plus the up vector, opposite to the altitude row, because the velocity step is added
// and not subtracted. With climb_aid 1.0 and a present upward speed of 0.4 m/s, e is 0.6 *
// climb_weight and pulls the solution upwards.
void NAV_Lsq_ClimbRateAiding(NAV_VOLATILE* solution, double rhs[4], double climb_aid, double climb_weight) {
    NAV_LSqConv(solution, LSQ_OPT_CONV_TRIG);
    const double h[4] = {0.0, solution->cos_lat * solution->cos_lon, solution->cos_lat * solution->sin_lon,
                         solution->sin_lat};
    const double v_u = NAV_Lsq_Dot3(h + 1, solution->vel);
    const double e = (climb_aid - v_u) * climb_weight;
    for (int i = 1; i < 4; ++i)
        rhs[i] += h[i] * e;
    NAV_Lsq_Rank1Add4SC(solution->cov_vel, h, climb_weight);
    solution->flags |= LSQ_F_CLIMB_AIDED;
}

static void vel_fail(NAV_VOLATILE* solution) {
    if (Trace_LogLevel & TRACE_NAV)
        QPOS_DbgMsgF("Invalid velocity");
    solution->flags = (uint16_t)((solution->flags | LSQ_F_VEL_FAIL) & ~LSQ_F_VEL_OK);
}

// With the line of sight fixed the residuals are linear in velocity and drift, so one solve is
// enough. Pass 0 solves; pass 1 only recomputes the residuals with the new state and returns. On
// failure velocity and drift keep their starting values, but cov_vel has already been overwritten.
void NAV_LsqV_Calc(NAV_VOLATILE* solution, const SDB_SI_entry* const channels[16], uint16_t vel_mask,
                   const double vel_weights[16], const NavAidBlock* prior, uint16_t options) {
    if (options & LSQ_OPT_INIT_VEL) {
        for (int i = 0; i < 3; ++i)
            solution->vel[i] = prior->vel[i];
        solution->drift = 0.0;
    }
    for (double& c : solution->cov_vel)
        c = 0.0;
    for (int pass = 0; pass < 2; ++pass) {
        double r[4] = {0.0, 0.0, 0.0, 0.0};
        int count = 0;
        for (int k = 0; k < 16; ++k) {
            const SDB_SI_entry* e = channels[k];
            if (!e || !(vel_mask & (1u << k)) || (solution->excl_vel & (1u << k)))
                continue;
            ++count;
            const double dv[3] = {e->vx - solution->vel[0], e->vy - solution->vel[1], e->vz - solution->vel[2]};
            const double* l = solution->los[k];
            // More velocity along l lowers the range rate, while drift adds directly. The solved
            // vector therefore holds minus the drift change and plus the velocity change, which is
            // why the updates below have opposite signs.
            solution->res_vel[k] = MP_DR_data.speed[k] + NAV_Lsq_Dot3(dv, l) + solution->drift;
            if (pass == 0) {
                const double f = solution->res_vel[k] * vel_weights[k];
                r[0] += f;
                for (int i = 0; i < 3; ++i)
                    r[i + 1] += f * l[i];
                NAV_Lsq_Rank1Add3SC(solution->cov_vel, l, vel_weights[k]);
            }
        }
        if (pass == 1)
            return;
        if (count == 3 && (options & LSQ_OPT_CLIMB_AID_3)) {
            NAV_Lsq_ClimbRateAiding(solution, r, prior->climb_aid, prior->climb_weight);
            count = 4;
        }
        if (count < 4 || NAV_Lsq_Inv4SC(solution->cov_vel, nullptr, 1e-12, 1) != 0) {
            vel_fail(solution);
            return;
        }
        double d[4];
        NAV_Lsq_MxV4SCnd(solution->cov_vel, r, d);
        const double var = solution->cov_vel[0];
        const double sigma = std::sqrt(var > 0.0 ? var : 0.0);
        // The whole step is checked before anything is applied, so a non-finite value cannot leave
        // the state half updated.
        bool finite = std::isfinite(sigma);
        for (double x : d)
            finite = finite && std::isfinite(x);
        if (!finite) {
            vel_fail(solution);
            return;
        }
        solution->drift -= d[0];
        solution->drift_sigma = sigma;
        for (int i = 0; i < 3; ++i)
            solution->vel[i] += d[i + 1];
        // The north, east and up velocities still describe the old vector, so their flag is
        // dropped until NAV_LSqConv runs again.
        solution->flags = (uint16_t)((solution->flags | LSQ_F_VEL_OK) & ~LSQ_F_HAVE_NEU);
        if (Trace_LogLevel & TRACE_NAV)
            QPOS_DbgMsgF("velocity OK");
    }
}

// Gives the starting velocity used under LSQ_OPT_INIT_VEL. As the solve is linear, this start
// changes the size of the step and, rounding aside, not the result.
void NAV_InitLsqV(NavAidBlock* prior) {
    prior->vel[0] = UD_UV_data.vx;
    prior->vel[1] = UD_UV_data.vy;
    prior->vel[2] = UD_UV_data.vz;
    prior->drift = 0.0;
    if (Trace_LogLevel & TRACE_NAV)
        QPOS_DbgMsgF(" %f %f %f", prior->vel[0], prior->vel[1], prior->vel[2]);
}
