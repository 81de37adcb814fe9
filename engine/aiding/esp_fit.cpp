// Broadcast orbit fit of self-prediction: secant Levenberg-Marquardt least
// squares of the end velocity of a four-hour broadcast arc.
#include "esp_fit.h"

#include <cmath>

#include "esp_util.h"

namespace {
// Finds the inertial velocity at the end of a four-hour broadcast arc that makes the force model
// reproduce the broadcast orbit's radius. m_cal_vel samples the arc and passes it to
// m_refp1_smarquardt_cv, which adjusts the three velocity components. Its residuals come from
// FitDelta, which integrates backwards from the last epoch, and its damped steps from m_geth.
// Matrices are stored column by column throughout, and non-finite numbers serve as the failure
// signal between the layers.
const double kTau = 1e-3;
const double kTolGradient = 1e-4;
const double kTolStep = 1e-8;
// Counts trial steps, rejected ones included: k starts at 1 and the fit stops once it exceeds 100.
const int kMaxIterations = 100;
const double kDiffStep = 1e-7;

bool AllFinite(const double* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// Residuals of the arc for end velocity x.
int FitDelta(const ESP_FIT_ARC* arc, const double x[3], double f[]) {
    const int n = arc->n;
    // Set up afresh for each evaluation, so that the residuals depend on the arc and x alone and
    // differences between evaluations are meaningful.
    double integ[ESP_INTEG_COUNT] = {arc->sun_window, 0, 0, 0, 0, arc->moon_window, 0, 0, 0, 0};
    double y[6] = {arc->position[n - 1][0], arc->position[n - 1][1], arc->position[n - 1][2],
                   x[0], x[1], x[2]};
    double t = arc->t_end;
    int rc = 0;
    for (int m = 1; m <= n - 1; ++m) {
        if (rc == 0)
            rc = m_refp60_rkf78_esp(t, t - arc->dt, -arc->dt, y, arc->leap, arc->sv_class, integ);
        // Compares radii in km, not positions. With 17 epochs, m = 1 fills f[15], 900 s before the
        // end at that spacing, and m = 16 fills f[0]. After a failed step the remaining residuals
        // become NaN.
        f[n - 1 - m] = (rc == 0) ? ESP_norm3(arc->position[n - 1 - m]) - ESP_norm3(y) : NAN;
        t -= arc->dt;
    }
    // The integration starts from the broadcast position of this epoch, so its residual is zero by
    // construction.
    f[n - 1] = 0.0;
    return rc;
}

// B (n x 3, column-major) products.
void Normal(const double* B, const double* f, int n, double A[9], double g[3]) {
    for (int c = 0; c < 3; ++c) {
        g[c] = 0;
        for (int i = 0; i < n; ++i) g[c] += B[c * n + i] * f[i];
        for (int d = 0; d < 3; ++d) {
            double s = 0;
            for (int i = 0; i < n; ++i) s += B[c * n + i] * B[d * n + i];
            // A becomes B'B and g becomes B'f, the gradient of f'f / 2.
            A[d * 3 + c] = s;
        }
    }
}

// x with coordinate j moved by the relative difference step.
double Perturbed(double xj) {
    double d = kDiffStep * std::fabs(xj);
    // A zero coordinate has no relative step, so it gets a tiny absolute one; this keeps the
    // divisor of the difference quotient from being zero.
    return (xj == 0.0) ? 1e-14 : xj + d;
}

// Broyden update B += ((df - B h) / (h'h)) h'.
void Broyden(double* B, int n, const double* df, const double h[3]) {
    double hh = h[0] * h[0] + h[1] * h[1] + h[2] * h[2];
    // A zero or NaN step carries no slope information and leaves B as it is.
    if (!(hh > 0)) return;
    for (int i = 0; i < n; ++i) {
        double bh = B[i] * h[0] + B[n + i] * h[1] + B[2 * n + i] * h[2];
        double u = (df[i] - bh) / hh;
        for (int c = 0; c < 3; ++c) B[c * n + i] += u * h[c];
    }
}

// Cholesky M = R'R (R upper, column-major); false on breakdown.
bool Cholesky(const double M[9], double R[9]) {
    for (int i = 0; i < 9; ++i) R[i] = 0;
    for (int j = 0; j < 3; ++j) {
        double d = M[j * 3 + j];
        for (int k = 0; k < j; ++k) d -= R[j * 3 + k] * R[j * 3 + k];
        // A pivot that is not positive means M is not positive definite; m_geth answers with more
        // damping.
        if (!(d > 0) || !std::isfinite(d)) return false;
        double rjj = std::sqrt(d);
        R[j * 3 + j] = rjj;
        for (int c = j + 1; c < 3; ++c) {
            double s = M[c * 3 + j];
            for (int k = 0; k < j; ++k) s -= R[j * 3 + k] * R[c * 3 + k];
            R[c * 3 + j] = s / rjj;
        }
    }
    return true;
}

// LU with partial pivoting in place (column-major); piv gets the row order.
void Lu(double a[9], int piv[3]) {
    for (int i = 0; i < 3; ++i) piv[i] = i;
    for (int k = 0; k < 3; ++k) {
        int p = k;
        for (int i = k + 1; i < 3; ++i)
            if (std::fabs(a[k * 3 + i]) > std::fabs(a[k * 3 + p])) p = i;
        if (p != k) {
            // Whole rows are swapped, including the multipliers already stored, so that L stays in
            // step with piv.
            for (int c = 0; c < 3; ++c) {
                double t = a[c * 3 + k];
                a[c * 3 + k] = a[c * 3 + p];
                a[c * 3 + p] = t;
            }
            int t = piv[k];
            piv[k] = piv[p];
            piv[p] = t;
        }
        // A singular matrix keeps its zero on the diagonal, where m_rcond looks for it before
        // solving.
        if (a[k * 3 + k] == 0.0) continue;
        for (int i = k + 1; i < 3; ++i) {
            a[k * 3 + i] /= a[k * 3 + k];
            for (int c = k + 1; c < 3; ++c) a[c * 3 + i] -= a[k * 3 + i] * a[c * 3 + k];
        }
    }
}

void LuSolve(const double lu[9], const int piv[3], const double b[3], double x[3]) {
    double y[3];
    for (int i = 0; i < 3; ++i) {
        // Forward substitution takes b in pivot order and needs no division, since L has ones on
        // its diagonal.
        double s = b[piv[i]];
        for (int k = 0; k < i; ++k) s -= lu[k * 3 + i] * y[k];
        y[i] = s;
    }
    for (int i = 2; i >= 0; --i) {
        double s = y[i];
        for (int k = i + 1; k < 3; ++k) s -= lu[k * 3 + i] * x[k];
        x[i] = s / lu[i * 3 + i];
    }
}

double Norm1(const double A[9]) {
    double m = 0;
    for (int c = 0; c < 3; ++c) {
        double s = std::fabs(A[c * 3]) + std::fabs(A[c * 3 + 1]) + std::fabs(A[c * 3 + 2]);
        // Once m is NaN no later column can replace it with a number, so a NaN in A reaches the
        // result.
        if (s > m || std::isnan(s)) m = s;
    }
    return m;
}
}  // namespace

int m_refp72_predorbit_fit_delta(const ESP_FIT_ARC* arc, const double x[3], double f[]) {
    return FitDelta(arc, x, f);
}

int m_predorbit_fit_delta(const ESP_FIT_ARC* arc, const double x[3], double f[]) {
    return FitDelta(arc, x, f);
}

int m_checkfJ_cv(const ESP_FIT_ARC* arc, const double x[3], double f[], double* F) {
    m_refp72_predorbit_fit_delta(arc, x, f);
    // The integrator's return code can be ignored above because a failed step leaves NaN in f. *F
    // is not written in this case.
    if (!AllFinite(f, arc->n)) return ESP_FIT_BAD_RESIDUAL;
    double s = 0;
    for (int i = 0; i < arc->n; ++i) s += f[i] * f[i];
    *F = s / 2.0;
    return std::isinf(*F) ? ESP_FIT_INFINITE : 0;
}

double m_genpnorm(const double* x, int n, double p) {
    if (std::isinf(p)) {
        double m = 0;
        for (int i = 0; i < n; ++i) {
            double a = std::fabs(x[i]);
            // As in Norm1, a NaN is kept rather than lost in the comparison.
            if (a > m || std::isnan(a)) m = a;
        }
        return m;
    }
    double s = 0;
    for (int i = 0; i < n; ++i) s += std::pow(std::fabs(x[i]), p);
    return std::pow(s, 1.0 / p);
}

void m_mldivide(const double A[9], const double b[3], double x[3]) {
    double lu[9];
    int piv[3];
    // Works on a copy, so A survives. A singular A is not reported here; m_geth screens its matrix
    // with m_rcond first.
    for (int i = 0; i < 9; ++i) lu[i] = A[i];
    Lu(lu, piv);
    LuSolve(lu, piv, b, x);
}

double m_rcond(const double A[9]) {
    double lu[9];
    int piv[3];
    for (int i = 0; i < 9; ++i) lu[i] = A[i];
    // NaN fails the caller's comparison with 1e-15, so it counts as ill-conditioned.
    if (!AllFinite(lu, 9)) return NAN;
    Lu(lu, piv);
    for (int i = 0; i < 3; ++i)
        if (lu[i * 3 + i] == 0.0) return 0.0;
    double inv[9];
    for (int c = 0; c < 3; ++c) {
        double e[3] = {0, 0, 0};
        e[c] = 1.0;
        LuSolve(lu, piv, e, inv + c * 3);
    }
    double an = Norm1(A), in = Norm1(inv);
    if (an == 0.0 || !std::isfinite(in)) return 0.0;
    // A diagonal of 1, 1 and 0.001 has norms 1 and 1000 and gives 0.001.
    return 1.0 / an / in;
}

int m_geth(const double A[9], const double g[3], double* mu, double h[3]) {
    double R[9];
    for (int tries = 0;; ++tries) {
        // A zero mu stays zero when multiplied by ten, so the number of tries has to end the loop
        // as well.
        if (tries >= ESP_FIT_MAX_DAMPING || !std::isfinite(*mu)) {
            h[0] = h[1] = h[2] = NAN;
            return ESP_FIT_DAMPING;
        }
        double M[9];
        for (int i = 0; i < 9; ++i) M[i] = A[i];
        // mu is raised in place, so the caller goes on with the value that finally worked.
        for (int i = 0; i < 3; ++i) M[i * 3 + i] += *mu;
        if (Cholesky(M, R) && m_rcond(R) > 1e-15) break;
        *mu *= 10.0;
    }
    // With M = R'R the step follows from two solves, first R'z = -g and then R h = z.
    double Rt[9], z[3], ng[3] = {-g[0], -g[1], -g[2]};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) Rt[c * 3 + r] = R[r * 3 + c];
    m_mldivide(Rt, ng, z);
    m_mldivide(R, z, h);
    return 0;
}

// Builds the Jacobian B once by differences and afterwards only corrects it with Broyden updates,
// which saves integrations. x changes only when a step is accepted, so on any stop it holds the
// best velocity reached, or x0 if none was accepted.
int m_refp1_smarquardt_cv(const ESP_FIT_ARC* arc, const double x0[3], double x[3],
                          ESP_FIT_INFO* info) {
    const int n = arc->n;
    double f[ESP_FIT_MAX_EPOCHS], fn[ESP_FIT_MAX_EPOCHS], fu[ESP_FIT_MAX_EPOCHS];
    double B[3 * ESP_FIT_MAX_EPOCHS], A[9] = {0}, g[3] = {0}, h[3] = {0, 0, 0};
    double F = 0, mu = 0, nu = 2.0;
    int k = 1, j = 0, stop = 0;
    for (int i = 0; i < 3; ++i) x[i] = x0[i];
    if (std::isnan(x0[0]) || std::isnan(x0[1]) || std::isnan(x0[2]) || std::isinf(ESP_norm3(x0))) {
        stop = ESP_FIT_BAD_START;
    } else {
        stop = m_checkfJ_cv(arc, x, f, &F);
    }
    if (stop == 0) {
        for (int c = 0; c < 3 && stop == 0; ++c) {
            double xp[3] = {x[0], x[1], x[2]};
            // Each column costs a full integration of the arc. The divisor is the change that
            // survived rounding, not the intended one.
            xp[c] = Perturbed(x[c]);
            double d = xp[c] - x[c];
            m_predorbit_fit_delta(arc, xp, fu);
            for (int i = 0; i < n; ++i) {
                B[c * n + i] = (fu[i] - f[i]) / d;
                if (!std::isfinite(B[c * n + i])) stop = ESP_FIT_BAD_JACOBIAN;
            }
        }
    }
    if (stop == 0) {
        Normal(B, f, n, A, g);
        if (std::isinf(m_genpnorm(g, 3, INFINITY)) || !AllFinite(A, 9)) stop = ESP_FIT_INFINITE;
        // The starting damping is scaled by the largest diagonal element of A, so it fits the
        // units of the problem.
        mu = kTau * std::fmax(A[0], std::fmax(A[4], A[8]));
    }
    // A non-zero m_volatile_running ends the fit with stop still 0 and the last accepted x.
    while (stop == 0 && !m_volatile_running()) {
        if (m_genpnorm(g, 3, INFINITY) <= kTolGradient) {
            stop = ESP_FIT_GRADIENT;
            break;
        }
        if (m_geth(A, g, &mu, h) != 0) {
            stop = ESP_FIT_DAMPING;
            break;
        }
        // Relative limit: for a speed of 4 km/s, steps up to about 4e-8 km/s end the fit.
        if (ESP_norm3(h) <= kTolStep * (ESP_norm3(x) + kTolStep)) {
            stop = ESP_FIT_STEP;
            break;
        }
        double xn[3], Fn = 0;
        for (int i = 0; i < 3; ++i) {
            xn[i] = x[i] + h[i];
            // Recomputed from the rounded sum so that the Broyden update and dL use the step
            // really taken.
            h[i] = xn[i] - x[i];
        }
        int rc = m_checkfJ_cv(arc, xn, fn, &Fn);
        // A trial point without finite residuals ends the fit; it is not retried with more
        // damping.
        if (rc != 0) {
            stop = rc;
            break;
        }
        j = (j % 3) + 1;
        // The coordinates take turns. When the step runs less than 0.8 of its length along
        // coordinate j, an extra difference refreshes B there: for h = (3, 0, 4) the limit is 4,
        // so coordinate 1 is refreshed and coordinate 3 is not.
        if (std::fabs(h[j - 1]) < 0.8 * ESP_norm3(h)) {
            double xu[3] = {x[0], x[1], x[2]}, Fu = 0;
            xu[j - 1] = Perturbed(x[j - 1]);
            if (m_checkfJ_cv(arc, xu, fu, &Fu) == 0) {
                double hu[3] = {xu[0] - x[0], xu[1] - x[1], xu[2] - x[2]}, df[ESP_FIT_MAX_EPOCHS];
                for (int i = 0; i < n; ++i) df[i] = fu[i] - f[i];
                Broyden(B, n, df, hu);
            }
        }
        double df[ESP_FIT_MAX_EPOCHS];
        // Must come before f is replaced below. B learns from rejected steps too.
        for (int i = 0; i < n; ++i) df[i] = fn[i] - f[i];
        Broyden(B, n, df, h);
        k += 1;
        double dL = 0;
        // dL is the decrease of F that the linear model predicts for this step; dF below is the
        // real one.
        for (int i = 0; i < 3; ++i) dL += h[i] * (mu * h[i] - g[i]);
        dL /= 2.0;
        double dF = F - Fn;
        if (dL > 0 && dF > 0) {
            for (int i = 0; i < 3; ++i) x[i] = xn[i];
            for (int i = 0; i < n; ++i) f[i] = fn[i];
            F = Fn;
            double r = 2.0 * dF / dL - 1.0;
            // A decrease as predicted gives r = 1 and mu / 3; half of it gives r = 0 and leaves mu
            // unchanged; a tenth gives r = -0.8 and mu * 1.512.
            mu *= std::fmax(1.0 / 3.0, 1.0 - r * r * r);
            nu = 2.0;
        } else {
            // Rejections in a row multiply mu by 2, 4, 8 and so on, until an accepted step sets nu
            // back to 2.
            mu *= nu;
            nu *= 2.0;
        }
        if (k > kMaxIterations) {
            stop = ESP_FIT_ITERATIONS;
            break;
        }
        // Needed after a rejected step as well, because B has changed even though f has not.
        Normal(B, f, n, A, g);
        if (std::isinf(m_genpnorm(g, 3, INFINITY)) || !AllFinite(A, 9)) stop = ESP_FIT_INFINITE;
    }
    if (info) {
        double dmax = std::fmax(A[0], std::fmax(A[4], A[8]));
        info->F = F;
        info->g_inf = m_genpnorm(g, 3, INFINITY);
        info->h_norm = ESP_norm3(h);
        info->mu_rel = (dmax != 0) ? mu / dmax : 0.0;
        info->iterations = k - 1;
        info->stop = stop;
    }
    return stop;
}

int m_cal_vel(double spacing, const double parameters[ESP_PAR_COUNT], double leap, int sv_class,
              double sun_window, double sun_cache, double moon_window, double moon_cache,
              double position[3], double velocity[3], double ef_position[3],
              double ef_velocity[3], double* time, double* week,
              double integ[ESP_INTEG_COUNT]) {
    (void)sun_cache;
    (void)moon_cache;
    // Set first so that an early return leaves no stale state in the outputs.
    for (int i = 0; i < 3; ++i) position[i] = velocity[i] = ef_position[i] = ef_velocity[i] = NAN;
    double w = parameters[ESP_PAR_WEEK];
    double ts = parameters[ESP_PAR_TOE] - 7200.0;
    // The arc may begin in the week before: toe 3600 gives ts = 601200 and week w - 1.
    if (ts < 0) {
        ts += 604800.0;
        w -= 1.0;
    }
    *week = w;
    *time = NAN;
    // A spacing of 900 s gives 16 + 1 = 17 epochs, the most the arrays hold. The negated test
    // below also refuses NaN.
    double nd = std::floor(14400.0 / spacing) + 1.0;
    if (!(spacing > 0) || !(nd >= 2 && nd <= ESP_FIT_MAX_EPOCHS) || !std::isfinite(ts) ||
        !std::isfinite(w))
        return ESP_FIT_NO_STATE;
    ESP_FIT_ARC arc;
    arc.n = static_cast<int>(std::lround(nd));
    double tow[ESP_FIT_MAX_EPOCHS], wk[ESP_FIT_MAX_EPOCHS], vel[ESP_FIT_MAX_EPOCHS][3];
    double tn = 0;
    for (int i = 0; i < arc.n; ++i) {
        double t = ts + i * spacing;
        double carry = std::floor(t / 604800.0);
        // The orbit calculation gets times reduced to the week, while tn stays unreduced and
        // belongs to the starting week w: from 601200 the last epoch is tn = 615600, but tow 10800
        // of week w + 1.
        tow[i] = t - carry * 604800.0;
        wk[i] = w + carry;
        tn = t;
    }
    m_cal_orb(parameters, tow, wk, leap, arc.n, arc.position, vel);
    arc.t_end = w * 604800.0 + tn;
    arc.dt = spacing;
    arc.leap = leap;
    arc.sv_class = sv_class;
    arc.sun_window = sun_window;
    arc.moon_window = moon_window;
    const int last = arc.n - 1;
    double x[3];
    ESP_FIT_INFO info;
    // The broadcast velocity at the last epoch is the starting value.
    int stop = m_refp1_smarquardt_cv(&arc, vel[last], x, &info);
    for (int i = 0; i < ESP_INTEG_COUNT; ++i) integ[i] = 0;
    integ[ESP_INTEG_SUN_WINDOW] = sun_window;
    integ[ESP_INTEG_MOON_WINDOW] = moon_window;
    *time = tn;
    double R[9], theta, jd, r[3], v[3];
    m_gps_to_sidereal(wk[last], tow[last], leap, R, &theta, &jd);
    m_svpe(parameters, tow[last], wk[last], 2, r, v);
    for (int i = 0; i < 3; ++i) {
        position[i] = arc.position[last][i];
        velocity[i] = x[i];
        ef_position[i] = r[i];
    }
    // Earth-fixed velocity: remove omega x r, then R'.
    const double rate = m_sidereal_rate(jd);
    double vi[3] = {x[0] * 1000.0 + rate * position[1] * 1000.0,
                    x[1] * 1000.0 - rate * position[0] * 1000.0, x[2] * 1000.0};
    // R[0] to R[2] are the first column of R, so these dot products apply its transpose.
    ef_velocity[0] = R[0] * vi[0] + R[1] * vi[1] + R[2] * vi[2];
    ef_velocity[1] = R[3] * vi[0] + R[4] * vi[1] + R[5] * vi[2];
    ef_velocity[2] = R[6] * vi[0] + R[7] * vi[1] + R[8] * vi[2];
    // Only a non-finite state counts as no state. If the very first residuals fail, x is still the
    // broadcast velocity and is returned with the negative stop code.
    if (!AllFinite(position, 3) || !AllFinite(velocity, 3)) return ESP_FIT_NO_STATE;
    return stop;
}
