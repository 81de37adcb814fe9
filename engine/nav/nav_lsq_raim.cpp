// RAIM of the least-squares position: detection on the weighted sum of
// squared residuals, identification of the channel to exclude.
#include "nav_aiding.h"

// Decides whether the position residuals agree with each other and, if not, which channel to drop.
// NAV_LsqRAIM compares the normalised weighted sum of squares with a limit chosen by satellite
// count, and asks NAV_LsqRAIM_correlate for a channel only with six or more satellites. Both read
// the residuals, and the second also the line-of-sight vectors and inverted cov_pos, left by
// NAV_LsqP_Calc, so a converged position must come first.
const double pos_raim_fail_thr[4] = {-1.0, -1.0, 200.0, -1.0};
// Index 0 is for seven or more satellites, 1 for six, 2 for five and 3 for fewer; a negative entry
// switches that test off.
const double pos_raim_exclude_thr[4] = {8.0, 29.0, -1.0, -1.0};

namespace {

int bits16(uint32_t m) {
    int n = 0;
    for (m &= 0xFFFFu; m; m &= m - 1)
        ++n;
    return n;
}

// Element (i, j) of a packed lower-triangle matrix.
inline int pk(int i, int j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

}  // namespace

int16_t NAV_LsqRAIM_correlate(NAV_VOLATILE* solution, const double weights[16], uint16_t mask, int16_t mode) {
    if (mode != 0)
        return -1;
    double P[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            P[i][j] = solution->cov_pos[pk(i, j)];
    double h[16][4];
    for (int k = 0; k < 16; ++k) {
        h[k][0] = 1.0;
        for (int c = 0; c < 3; ++c)
            h[k][c + 1] = solution->los[k][c];
    }
    for (int j = 0; j < 16; ++j) {
        for (int i = 0; i <= j; ++i) {
            double s = 0.0;
            if ((mask >> i) & (mask >> j) & 1u) {
                for (int a = 0; a < 4; ++a)
                    for (int b = 0; b < 4; ++b)
                        s += h[j][a] * P[a][b] * h[i][b];
            }
            solution->sv_cross[pk(j, i)] = s;
        }
    }
    int16_t best = -1;
    double best_stat = 0.0;
    for (int i = 0; i < 16; ++i) {
        if (!((mask >> i) & 1u))
            continue;
        double t = 0.0, q = 0.0;
        for (int j = 0; j < 16; ++j) {
            // Entries of sv_cross outside the mask are zero, so old residuals of unused channels
            // drop out of the sum. Dividing by q makes channels comparable although their rows
            // differ in length.
            const double m = (i == j ? 1.0 : 0.0) - weights[i] * solution->sv_cross[pk(i, j)];
            t += m * solution->res_pos[j];
            q += m * m;
        }
        if (!(q > 0.0))
            continue;
        const double stat = t * t / q;
        if (best < 0 || stat > best_stat) {
            best = (int16_t)i;
            best_stat = stat;
        }
    }
    return best;
}

uint16_t NAV_LsqRAIM(NAV_VOLATILE* solution, const SDB_SI_entry* const channels[16], uint16_t mask,
                     const double weights[16], int16_t mode, double var_scale) {
    (void)channels;
    if (mode != 0 || !(var_scale > 0.0))
        return 0;
    const int n = bits16(mask);
    const int idx = n >= 7 ? 0 : n == 6 ? 1 : n == 5 ? 2 : 3;
    const double E = pos_raim_exclude_thr[idx], F = pos_raim_fail_thr[idx];
    double sse = 0.0;
    for (int k = 0; k < 16; ++k)
        if ((mask >> k) & 1u)
            sse += solution->res_pos[k] * solution->res_pos[k] * weights[k];
    sse /= var_scale;
    // n - 4 is the redundancy beyond the four unknowns: eight satellites fail above 4 * 8 = 32,
    // six above 2 * 29 = 58, and five above 200 with no channel named.
    if (n >= 6 && E > 0.0 && sse > (n - 4) * E) {
        const int16_t k = NAV_LsqRAIM_correlate(solution, weights, mask, mode);
        return k >= 0 ? (uint16_t)(NAV_RAIM_FAIL | NAV_RAIM_IDENTIFIED | (uint16_t)k) : (uint16_t)NAV_RAIM_NO_CHANNEL;
    }
    if (n >= 5 && F > 0.0 && sse > (n - 4) * F)
        return NAV_RAIM_FAIL;
    return 0;
}
