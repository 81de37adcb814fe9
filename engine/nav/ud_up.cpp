// User position: WGS84 conversions, datum conversion, the current position
// and its uncertainty growth.
#include "ud_up.h"

#include <cmath>
#include <cstring>

#include "krn_trace.h"
#include "nav_config.h"
#include "rm_nv.h"
#include "rm_sv.h"
#include "ud_tm.h"

// Holds the one current position in ECEF and geodetic form and converts between the two. A new
// position enters through UD_UP_setPosition, which fills in the missing form, drops one that is
// merely vaguer than the current one, and otherwise stores it and calls the RM_SV position
// handler. That path leaves the configured-datum fields alone, so UD_UP_calcDatum has to run
// afterwards to renew them. UD_UP_calcMaxPositionUncertainty widens the uncertainty with the age
// of the last good fix.
UD_UP_DATA UD_UP_data;
uint16_t UD_UP_source;

static void up_assert(uint16_t line, const char* name) {
    QPOS_AssertHandler(line, name, (uint16_t)(strlen(name) + 1));
}

void UD_UP_clearPosition(UD_position* p) {
    if (!p) {
        up_assert(30, "UP_init");
        return;
    }
    p->x = p->y = p->z = 0.0;
    p->lat = p->lon = p->alt = 0.0;
    p->cos_lat = p->sin_lat = p->cos_lon = p->sin_lon = 0.0;
    p->uncertainty = 0.0;
}

void UD_UP_init(void) {
    UD_UP_clearPosition(&UD_UP_data);
    UD_UP_data.datum_lat = UD_UP_data.datum_lon = UD_UP_data.datum_alt = 0.0;
    // Clearing leaves an uncertainty of 0, which would claim an exact position at the Earth's
    // centre, so the unknown mark must be set after it.
    UD_UP_data.uncertainty = UD_UP_UNC_UNKNOWN;
    UD_UP_data.alt = (double)(uint16_t)CF_AL_data.alt_aiding;
    UD_UP_source = UD_UP_SRC_FIX;
}

void UD_UP_calcSinCosFromLla(UD_position* p) {
    if (!p) {
        up_assert(28, "UP_calcSinCosFromLla");
        return;
    }
    p->cos_lat = std::cos(p->lat);
    p->cos_lon = std::cos(p->lon);
    p->sin_lat = std::sin(p->lat);
    p->sin_lon = std::sin(p->lon);
}

// Sines and cosines already present are used as they are; a caller that changes lat or lon must
// refresh them first, as UD_UP_setPosition does.
void UD_UP_calcXyzFromLla(UD_position* p) {
    if (!p)
        return;
    // All four zero cannot be a real angle's: not computed yet.
    if (p->cos_lat == 0.0 && p->sin_lat == 0.0 && p->cos_lon == 0.0 && p->sin_lon == 0.0)
        UD_UP_calcSinCosFromLla(p);
    // Radius of curvature in the prime vertical: 6378137 m at the equator, about 6399594 m at the
    // poles, where the factor 1 - e2 in z brings it back to the polar radius.
    double n = UD_WGS84_A / std::sqrt(1.0 - UD_WGS84_E2 * p->sin_lat * p->sin_lat);
    p->x = (n + p->alt) * p->cos_lat * p->cos_lon;
    p->y = (n + p->alt) * p->cos_lat * p->sin_lon;
    p->z = (n * UD_WGS84_1E2 + p->alt) * p->sin_lat;
}

// Shifts the point to the datum's centre, then solves the latitude by fixed-point iteration,
// because latitude and height depend on each other. With a null argument out is left untouched.
void UD_UP_calculateDatum(const UD_position* p, double* out, uint16_t mode) {
    if (!p || !out) {
        up_assert(87, "UP_calcDatum");
        return;
    }
    double a = UD_WGS84_A, b = UD_WGS84_B, e2 = UD_WGS84_E2;
    double X = p->x, Y = p->y, Z = p->z;
    if (mode == 1) {
        // WGS84, or a configured datum that cannot be used: the WGS84 form.
        if (CF_DA_data.index == 1 || !CF_DA_isUsable(&CF_DA_data)) {
            // Copied, not derived from x, y, z, so the geodetic form must already be up to date.
            out[0] = p->lat;
            out[1] = p->lon;
            out[2] = p->alt;
            return;
        }
        a = CF_DA_data.a;
        b = CF_DA_data.b;
        e2 = CF_DA_data.e2;
        X -= CF_DA_data.dx;
        Y -= CF_DA_data.dy;
        Z -= CF_DA_data.dz;
    }
    double pr = std::sqrt(X * X + Y * Y);
    // On the polar axis the divisions by pr would fail. The Earth's centre itself gives latitude 0
    // and height -b.
    if (pr == 0.0) {
        out[0] = Z < 0.0 ? -M_PI / 2 : (Z > 0.0 ? M_PI / 2 : 0.0);
        out[1] = 0.0;
        out[2] = std::fabs(Z) - b;
        return;
    }
    double lon = std::atan2(Y, X);
    // Exact for a point on the ellipsoid, so the loop only has to correct for height. It stops at
    // a change of 1e-9 rad, about 6 mm on the ground.
    double phi = std::atan(Z / ((1.0 - e2) * pr));
    double phiNext = phi, h = 0.0;
    for (int k = 0; k < 8; ++k) {
        double c = std::cos(phi), s = std::sin(phi);
        double n = a * a / std::sqrt(a * a * c * c + b * b * s * s);
        // Within 50 km of the axis cos(phi) nears zero and pr / c loses precision, so the height
        // comes from Z instead.
        h = pr < 50000.0 ? std::fabs(Z) - std::fabs(s) * b : pr / c - n;
        if (pr < 10.0) {
            lon = 0.0;
            phiNext = Z > 0.0 ? M_PI / 2 : -M_PI / 2;
        } else {
            phiNext = std::atan(Z / ((1.0 - e2 * n / (n + h)) * pr));
        }
        if (std::fabs(phiNext - phi) <= 1e-9)
            break;
        phi = phiNext;
    }
    // The height at the final latitude (the iteration's own height belongs
    // to the latitude before it, which is decimetres off near the poles).
    const double sf = std::sin(phiNext), cf = std::cos(phiNext);
    // Free of divisions, so it holds everywhere: it reduces to pr - a at the equator and |Z| - b
    // at a pole.
    h = pr * cf + std::fabs(Z) * std::fabs(sf) - a * std::sqrt(1.0 - e2 * sf * sf);
    out[0] = phiNext;
    out[1] = lon;
    out[2] = h;
}

void UD_UP_calcLlaFromXyz(UD_position* p) {
    if (!p)
        return;
    double out[3];
    UD_UP_calculateDatum(p, out, 0);
    p->lat = out[0];
    p->lon = out[1];
    p->alt = out[2];
}

void UD_UP_calcDatum(void) {
    double out[3] = {0.0, 0.0, 0.0};
    UD_UP_calculateDatum(&UD_UP_data, out, 1);
    UD_UP_data.datum_lat = out[0];
    UD_UP_data.datum_lon = out[1];
    UD_UP_data.datum_alt = out[2];
}

void UD_UP_setPosition(UD_position* n, uint16_t source) {
    if (!n) {
        up_assert(74, "UP_setPosition");
        return;
    }
    if (source > 3)
        up_assert(78, "UP_setPosition");
    const bool xyzZero = n->x == 0.0 && n->y == 0.0 && n->z == 0.0;
    const bool llaZero = n->lat == 0.0 && n->lon == 0.0 && n->alt == 0.0;
    if (llaZero && !xyzZero) {
        UD_UP_calcLlaFromXyz(n);
        UD_UP_calcSinCosFromLla(n);
    } else if (xyzZero && !llaZero) {
        UD_UP_calcSinCosFromLla(n);
        UD_UP_calcXyzFromLla(n);
    }
    const UD_position& c = UD_UP_data;
    const double u = c.uncertainty, v = n->uncertainty;
    const double cs[3] = {c.x, c.y, c.z}, ns[3] = {n->x, n->y, n->z};
    // The new position is dropped when its uncertainty interval strictly contains the current one
    // on all three axes. Current x 100 with 10 m against new x 105 with 50 m: 110 < 155 and 55 <
    // 90, so that axis encloses. An equal or smaller uncertainty can never enclose, so such a
    // position is accepted.
    bool encloses = true;
    for (int k = 0; k < 3; ++k)
        if (!(cs[k] + u < ns[k] + v && ns[k] - v < cs[k] - u))
            encloses = false;
    if (encloses)
        return;
    // Assigns only the base part; the datum fields keep their old values.
    static_cast<UD_position&>(UD_UP_data) = *n;
    UD_UP_source = source;
    RM_SV_PositionEventHandler();
}

double UD_UP_spaceDiagonal(double x1, double y1, double z1, double x2, double y2, double z2) {
    double dx = x1 - x2, dy = y1 - y2, dz = z1 - z2;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double UD_UP_calcDistanceTo(double x, double y, double z) {
    return UD_UP_spaceDiagonal(x, y, z, UD_UP_data.x, UD_UP_data.y, UD_UP_data.z);
}

// Straight-line distance, not along the surface. It overwrites x, y and z of both arguments from
// their geodetic form, and returns 0 on null.
double UD_UP_calcDistance(UD_position* p1, UD_position* p2) {
    if (!p1) {
        up_assert(30, "UP_calcDistance");
        return 0.0;
    }
    if (!p2) {
        up_assert(31, "UP_calcDistance");
        return 0.0;
    }
    UD_UP_calcXyzFromLla(p1);
    UD_UP_calcXyzFromLla(p2);
    return UD_UP_spaceDiagonal(p1->x, p1->y, p1->z, p2->x, p2->y, p2->z);
}

void UD_UP_calcMaxPositionUncertainty(void) {
    uint16_t week = RM_NV_getLgfWeek();
    if (week == 0)
        return;
    int32_t t = UD_TM_DiffToCurrentTime(week, RM_NV_getLgfTow());
    double g = std::fabs((double)t) * 0.3;
    if (g > 1e9)
        g = 1e9;
    // Growing only past twice the old value keeps the handler from running at each small step. A
    // time difference of 3600 gives 1080 m: that replaces 500 m but not 600 m. An unknown
    // uncertainty stays as it is.
    if (2.0 * UD_UP_data.uncertainty < g) {
        UD_UP_data.uncertainty = g;
        RM_SV_PositionEventHandler();
    }
}
