// Geometry of the fix: local frame, residuals, set coherence, heading
// arithmetic and filter, vector helpers.
#include "nav_geometry.h"

#include <cmath>

#include "krn_trace.h"
#include "mp_pr.h"
#include "nav_lsq.h"
#include "nav_state.h"
#include "ud_uv.h"

// Turns satellite entries, a candidate state and the channel measurements into per-channel
// residuals, with the frame, statistics, heading and vector helpers around them. NAV_LocalUnitVect
// builds the axes at a position, and NAV_Residuals uses such a frame to rotate each line of sight
// while reading the measurements straight from the MP_PR and MP_DR records. The coherence test
// judges a masked set of values and may drop one outlier from it. FltHdg holds the heading history
// between epochs. NAV_ECEFVeltoWGS84Vel depends on the trigonometric slots that NAV_CalcTrigPos
// fills, so that call comes first.
FLT_HDG FltHdg;

double NAV_ComputeRange(const SDB_SI_entry* entry, const double pos[3]) {
    const double d[3] = {entry->x - pos[0], entry->y - pos[1], entry->z - pos[2]};
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

double NAV_ComputeDistance(const double a[3], const double b[3]) {
    const double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// Up is the position divided by its length, so the frame follows a sphere and not the ellipsoid
// normal. At (r, 0, 0) it gives north (0, 0, 1), east (0, 1, 0) and up (1, 0, 0).
int16_t NAV_LocalUnitVect(NavLocalFrame* frame_out, const double pos[3]) {
    static const char src[] = "NAV_LocalUnitVect";
    const double x = pos[0], y = pos[1], z = pos[2];
    const double s = x * x + y * y;
    const double r = std::sqrt(s + z * z);
    if (x == 0.0 && y == 0.0)
        QPOS_AssertHandler(32, src, (uint16_t)sizeof(src));
    if (s == 0.0 && z == 0.0)
        QPOS_AssertHandler(33, src, (uint16_t)sizeof(src));
    // North and east have no direction on the polar axis, and h would be a zero divisor. Testing s
    // also catches x and y so small that their squares underflow to zero.
    if (s == 0.0 || r == 0.0)
        return -1;
    const double h = std::sqrt(s);
    frame_out->north[0] = -x * z / (h * r);
    frame_out->north[1] = -y * z / (h * r);
    frame_out->north[2] = h / r;
    frame_out->east[0] = -y / h;
    frame_out->east[1] = x / h;
    frame_out->east[2] = 0.0;
    frame_out->up[0] = x / r;
    frame_out->up[1] = y / r;
    frame_out->up[2] = z / r;
    return 0;
}

// The range must belong to this same state, because it is what normalises the result. The east sum
// has no z term since east[2] is zero in this frame.
double KF_SatNEU(const NavLocalFrame* frame, const double* state, const SDB_SI_entry* entry, double range,
                 double out[3]) {
    const double d[3] = {entry->x - state[0], entry->y - state[1], entry->z - state[2]};
    out[0] = (d[0] * frame->north[0] + d[1] * frame->north[1] + d[2] * frame->north[2]) / range;
    out[1] = (d[0] * frame->east[0] + d[1] * frame->east[1]) / range;
    out[2] = (d[0] * frame->up[0] + d[1] * frame->up[1] + d[2] * frame->up[2]) / range;
    return out[2];
}

void NAV_Residuals(const SDB_SI_entry* const channels[16], const double state[6], const double clock_drift[2],
                   const NavLocalFrame* frame, NavResidualSet* set_out) {
    set_out->valid = 0;
    for (int k = 0; k < 16; ++k) {
        const SDB_SI_entry* e = channels[k];
        if (!e) {
            set_out->pr_res[k] = 0.0;
            set_out->dr_res[k] = 0.0;
            for (int i = 0; i < 3; ++i)
                set_out->los_neu[k][i] = 0.0;
            continue;
        }
        double l[3];
        const double rho = NAV_ComputeLos(e, state, l);
        // Computed minus measured: range 20000100, measurement 20000000 and clock term 60 leave
        // 40. The residual falls when the position moves toward the satellite or the clock term
        // grows, which fixes the signs of later corrections.
        set_out->pr_res[k] = rho - (MP_PR_data.pseudorange[k] + clock_drift[0]);
        const double dv[3] = {e->vx - state[3], e->vy - state[4], e->vz - state[5]};
        // The measured speed has the opposite sign to range rate plus drift, so the sum is zero
        // when the state fits.
        set_out->dr_res[k] = clock_drift[1] + (dv[0] * l[0] + dv[1] * l[1] + dv[2] * l[2]) + MP_DR_data.speed[k];
        if (frame) {
            KF_SatNEU(frame, state, e, rho, set_out->los_neu[k]);
        } else {
            for (int i = 0; i < 3; ++i)
                set_out->los_neu[k][i] = 0.0;
        }
        set_out->valid = (uint16_t)(set_out->valid | (1u << k));
    }
}

int16_t NAV_computeMeanAndMeansq(uint16_t mask, const double values[16], double* mean_out, double* meansq_out) {
    int16_t n = 0;
    double sum = 0.0, sumsq = 0.0;
    for (int k = 0; k < 16; ++k) {
        if (!(mask & (1u << k)))
            continue;
        ++n;
        sum += values[k];
        sumsq += values[k] * values[k];
    }
    if (n > 0) {
        *mean_out = sum / n;
        *meansq_out = sumsq / n;
    }
    return n;
}

// Returns 0 for fewer than two values or a small mean square, 1 for a shared offset, 2 or 3 after
// dropping an outlier, 20 for an undecidable pair and -1 for no coherent subset. With threshold
// 10, the set 50, 51, 52 has a variance of 0.67 and gives 1.
int16_t NAV_isSetCoherent(uint16_t* mask_io, const double values[16], double threshold) {
    const double t = threshold * threshold;
    double mean = 0.0, meansq = 0.0;
    const int16_t n = NAV_computeMeanAndMeansq(*mask_io, values, &mean, &meansq);
    if (n < 2 || meansq < t)
        return 0;
    if (meansq - mean * mean < t)
        return 1;
    // With two values that disagree, nothing tells which one is the outlier, so the mask stays as
    // it is.
    if (n == 2)
        return 20;
    int kmin = -1, kmax = -1;
    for (int k = 0; k < 16; ++k) {
        if (!(*mask_io & (1u << k)))
            continue;
        if (kmin < 0 || values[k] < values[kmin])
            kmin = k;
        if (kmax < 0 || values[k] > values[kmax])
            kmax = k;
    }
    const double vmin = values[kmin], vmax = values[kmax];
    const double m1 = (n * mean - vmin) / (n - 1), q1 = (n * meansq - vmin * vmin) / (n - 1);
    const double m2 = (n * mean - vmax) / (n - 1), q2 = (n * meansq - vmax * vmax) / (n - 1);
    const uint16_t drop_min = (uint16_t)(*mask_io & ~(1u << kmin));
    const uint16_t drop_max = (uint16_t)(*mask_io & ~(1u << kmax));
    // Only the better of the two candidates needs testing, as the other cannot pass if it fails.
    // For 1, 2, 60 and threshold 10, dropping 60 leaves a mean square of 2.5, below 100, and the
    // result is 2.
    if (q1 < q2) {
        if (q1 < t) {
            *mask_io = drop_min;
            return 2;
        }
    } else if (q2 < t) {
        *mask_io = drop_max;
        return 2;
    }
    // Second chance: the rest may share an offset. For 50, 52, 100 and threshold 10, dropping 100
    // leaves a variance of 1 and the result is 3.
    const double s1 = q1 - m1 * m1, s2 = q2 - m2 * m2;
    if (s1 < s2) {
        if (s1 < t) {
            *mask_io = drop_min;
            return 3;
        }
    } else if (s2 < t) {
        *mask_io = drop_max;
        return 3;
    }
    return -1;
}

// One correction is enough only while both headings lie within one turn: 0.1 minus 6.2 is -6.1 and
// becomes about 0.183.
double NAV_HeadingDiff(double a, double b) {
    double d = a - b;
    if (d < -NAV_PI)
        d += NAV_2PI;
    if (d > NAV_PI)
        d -= NAV_2PI;
    return d;
}

// Adds or removes a single turn, so the input must lie between -2 pi and 4 pi.
double NAV_HeadingWrap(double x) {
    if (x < 0.0)
        return x + NAV_2PI;
    if (x >= NAV_2PI)
        return x - NAV_2PI;
    return x;
}

double NAV_OpenLoop_HDG(struct NAV_STATE* nav_state, FLT_HDG* filter, struct UD_VELOCITY* velocity,
                        const struct UD_POSITION* position) {
    (void)position;
    double a, b;
    // Fewer satellites lower a and raise b, which leans the output more on older headings.
    if (nav_state->n_used >= 6) {
        a = 0.75;
        b = 0.2;
    } else if (nav_state->n_used == 5) {
        a = 0.6;
        b = 0.4;
    } else if (nav_state->n_used == 4) {
        a = 0.55;
        b = 0.6;
    } else {
        a = 0.3;
        b = 0.8;
    }
    if (nav_state->mode & NAV_MODE_STATIC) {
        if (nav_state->fix_count == 1)
            filter->filtered = velocity->heading;
        // While static, the whole history follows the held heading, so the first moving epochs do
        // not blend with stale directions.
        filter->h[0] = filter->h[1] = filter->h[2] = filter->filtered;
    } else {
        filter->h[0] = filter->h[1];
        filter->h[1] = filter->h[2];
        filter->h[2] = velocity->heading;
        if (filter->updates < 4)
            ++filter->updates;
        const double s = std::sqrt(velocity->vel_n * velocity->vel_n + velocity->vel_e * velocity->vel_e);
        // The first three moving updates pass the raw heading through, because the history is not
        // yet filled; fast motion does the same.
        if (s >= 15.0 || filter->updates < 4) {
            filter->filtered = filter->h[2];
        } else {
            // The history holds raw headings, so the output is not fed back. With five satellites,
            // speed 5 and headings 1.00, 1.10, 1.20, p is 1.06 and the result is 1.20 - 0.4 * 0.14
            // = 1.144.
            const double p = NAV_HeadingWrap(filter->h[0] + a * NAV_HeadingDiff(filter->h[1], filter->h[0]));
            const double g = s < 2.0 ? 0.8 : b;
            filter->filtered = NAV_HeadingWrap(filter->h[2] + g * NAV_HeadingDiff(p, filter->h[2]));
        }
    }
    velocity->heading_filt = filter->filtered;
    return filter->filtered;
}

// A zero vector returns -1 and leaves dst untouched; src and dst may be the same array.
int16_t NAV_V3unit(const double src[3], double dst[3]) {
    const double n = std::sqrt(src[0] * src[0] + src[1] * src[1] + src[2] * src[2]);
    if (n == 0.0)
        return -1;
    for (int i = 0; i < 3; ++i)
        dst[i] = src[i] / n;
    return 0;
}

// Parallel or zero inputs have a zero cross product, so they return -1 with out untouched.
int16_t NAV_V3normal(const double a[3], const double b[3], double out[3]) {
    const double c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    return NAV_V3unit(c, out);
}

// geo indices from lat on.
enum { G_LAT = 0, G_LON = 1, G_VN = 3, G_VE = 4, G_VU = 5, G_GS = 6, G_CLAT = 7, G_CLON = 8, G_SLAT = 9, G_SLON = 10 };

void NAV_CalcTrigPos(double* geo) {
    geo[G_CLAT] = std::cos(geo[G_LAT]);
    geo[G_CLON] = std::cos(geo[G_LON]);
    geo[G_SLAT] = std::sin(geo[G_LAT]);
    geo[G_SLON] = std::sin(geo[G_LON]);
}

// Rotates by the stored sines and cosines, so they must match the current latitude and longitude.
void NAV_ECEFVeltoWGS84Vel(const struct NAV_VOLATILE* solution, double* geo) {
    const double* v = solution->vel;
    const double cl = geo[G_CLAT], sl = geo[G_SLAT], co = geo[G_CLON], so = geo[G_SLON];
    const double e = -so * v[0] + co * v[1];
    const double n = -sl * co * v[0] - sl * so * v[1] + cl * v[2];
    const double u = cl * co * v[0] + cl * so * v[1] + sl * v[2];
    geo[G_VN] = n;
    geo[G_VE] = e;
    geo[G_VU] = u;
    geo[G_GS] = std::sqrt(n * n + e * e);
}
