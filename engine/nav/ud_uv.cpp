// User velocity: north/east/up rotation, ground speed, heading and the
// current velocity.
#include "ud_uv.h"

#include <cmath>
#include <cstring>

#include "krn_trace.h"

// Keeps the current velocity in ECEF and north/east/up form and rotates between them.
// UD_UV_setVelocity works on a copy, fills in missing local components at the current position and
// stores the result whole. The rotations read the position's stored sines and cosines, so these
// must be computed beforehand; while they are all zero, every rotated component comes out zero.
UD_velocity UD_UV_data;

void UD_UV_clearVelocity(UD_velocity* v) {
    if (!v)
        return;
    v->vx = v->vy = v->vz = 0.0;
    v->vel_n = v->vel_e = v->vel_u = 0.0;
    v->heading = v->heading_filt = v->ground_speed = 0.0;
}

void UD_UV_init(void) { UD_UV_clearVelocity(&UD_UV_data); }

void UD_UV_calcNeuFromXyz(UD_velocity* v, const UD_position* p) {
    if (!v)
        return;
    if (!p)
        p = &UD_UP_data;
    const double sp = p->sin_lat, cp = p->cos_lat, sl = p->sin_lon, cl = p->cos_lon;
    v->vel_n = -sp * cl * v->vx - sp * sl * v->vy + cp * v->vz;
    v->vel_e = -sl * v->vx + cl * v->vy;
    v->vel_u = cp * cl * v->vx + cp * sl * v->vy + sp * v->vz;
    v->ground_speed = std::sqrt(v->vel_n * v->vel_n + v->vel_e * v->vel_e);
}

// Applies the transpose of the matrix in UD_UV_calcNeuFromXyz, which is its inverse because a
// rotation is orthogonal. Ground speed and heading are left alone.
void UD_UV_calcXyzFromNeu(UD_velocity* v, const UD_position* p) {
    if (!v)
        return;
    if (!p)
        p = &UD_UP_data;
    const double sp = p->sin_lat, cp = p->cos_lat, sl = p->sin_lon, cl = p->cos_lon;
    const double n = v->vel_n, e = v->vel_e, u = v->vel_u;
    v->vx = -sp * cl * n - sl * e + cp * cl * u;
    v->vy = -sp * sl * n + cl * e + cp * sl * u;
    v->vz = cp * n + sp * u;
}

void UD_UV_calcGroundSpeedFromNeu(UD_velocity* v) {
    if (!v) {
        QPOS_AssertHandler(29, "UV_calcGroundSpeedFromNeu", 26);
        return;
    }
    v->ground_speed = std::sqrt(v->vel_n * v->vel_n + v->vel_e * v->vel_e);
    // East before north makes the angle run clockwise from north. Due west gives -pi/2, which
    // wraps to 3 pi/2; no horizontal motion gives 0.
    double h = std::atan2(v->vel_e, v->vel_n);
    if (h < 0.0)
        h += 2.0 * M_PI;
    v->heading = h;
}

void UD_UV_setVelocity(const UD_velocity* v, uint16_t source) {
    if (source != 0)
        QPOS_AssertHandler(29, "UV_setVelocity", 15);
    if (!v)
        return;
    // Only the ECEF components decide whether anything changed, so a velocity differing just in
    // its local components is not stored.
    if (v->vx == UD_UV_data.vx && v->vy == UD_UV_data.vy && v->vz == UD_UV_data.vz)
        return;
    UD_velocity n = *v;
    if (n.vx != 0.0 || n.vy != 0.0 || n.vz != 0.0) {
        if (n.vel_n == 0.0 && n.vel_e == 0.0 && n.vel_u == 0.0)
            UD_UV_calcNeuFromXyz(&n, nullptr);
        if (n.ground_speed == 0.0)
            UD_UV_calcGroundSpeedFromNeu(&n);
    }
    UD_UV_data = n;
}
