// Orbit computation of the position cache (IS-GPS-200 user algorithm) and
// the geometry helpers of satellite direction and Doppler.
#include <cmath>

#include "sdb_si.h"

// Computes a satellite's state at signal transmission from one decoded dataset, and its direction
// and Doppler at a user point. SI_SVposGet solves Kepler's equation through eccentricAnomaly,
// places the satellite in its orbital plane, turns the plane into the Earth-fixed frame and
// differentiates the same steps for the velocity. The geometry helpers depend on order:
// SI_satDoppler stores the range that SI_satAzEl divides by, and SI_localUnitVect supplies its
// frame, both for the same user point.
#define SI_GM_SQRT 19964981.84321        // sqrt of the Earth's gravitational constant
#define SI_OMEGA_E 7.2921151467e-5       // Earth rotation, rad/s
#define SI_OMEGA_E_MS 7.2921151467e-8    // Earth rotation, rad/ms
#define SI_REL_F (-4.442807633e-10)      // relativistic clock term, s/sqrt(m)
#define SI_KEPLER_ITER 8
#define SI_KEPLER_EPS 1e-8
#define SI_TWO_PI 6.2831853071796
#define SI_SPEED_OF_LIGHT 299792458.0
#define SI_L1_HZ 1575420000.0

// Repeats E = M + e sin E, starting from E = M. Each pass shrinks the step by about the factor e,
// so e = 0.01 gets below 1e-8 in about four of the eight passes. On refusal e_out stays unwritten.
int16_t eccentricAnomaly(double* e_out, double m, double e) {
    double ea = m;
    double step = 0.0;
    for (int i = 0; i < SI_KEPLER_ITER; i++) {
        double next = m + e * sin(ea);
        step = fabs(next - ea);
        ea = next;
        if (step <= SI_KEPLER_EPS) {
            *e_out = ea;
            return 0;
        }
    }
    // After the last pass a step of up to 1e-7 is still accepted.
    if (!(step <= 10.0 * SI_KEPLER_EPS))   // also a NaN or infinite step
        return -1;
    *e_out = ea;
    return 0;
}

int16_t SI_SVposGet(SDB_SI_request* rq, const SDB_EpheDecoded* d, uint16_t tag) {
    (void)tag;
    const int full = rq->kind == 1;
    // Transmission time and week.
    double t = ((double)rq->tow_ms + rq->tow_sub_ms - rq->transit_ms) * 0.001;
    int32_t w = rq->week;
    // 30 ms into a week less 75 ms of travel gives -0.045 s, which becomes 604799.955 s of the
    // week before.
    if (t < 0.0) {
        t += 604800.0;
        w -= 1;
    }
    const double toe = floor(d->toe);
    const double toc = floor(d->toc);
    // The request's time is already the GPS time of transmission (the
    // reception time less the travel time): every term of the orbit is
    // taken at it.
    const double tk = (double)(w - (int32_t)d->week_toe) * 604800.0 - toe + t;
    const double tc = (double)(w - (int32_t)d->week_toc) * 604800.0 - toc + t;

    const double sqrt_a = d->sqrt_a;
    const double a = sqrt_a * sqrt_a;
    const double e = d->e;
    const double n = SI_GM_SQRT / (sqrt_a * a) + d->delta_n;
    const double m = d->m0 + n * tk;
    double ea;
    if (eccentricAnomaly(&ea, m, e) != 0)
        return -1;
    const double sin_e = sin(ea);
    const double cos_e = cos(ea);
    const double one_ecos = 1.0 - e * cos_e;
    double r = a * one_ecos;

    double dt = d->af0 + d->af1 * tc + d->af2 * tc * tc - d->tgd;
    if (full)
        dt += SI_REL_F * e * sqrt_a * sin_e;

    double nu;
    // Half the true anomaly lies in the same quadrant as half of E, so atan needs no quadrant
    // correction.
    if (e != 0.0)
        nu = 2.0 * atan(sqrt((1.0 + e) / (1.0 - e)) * tan(ea * 0.5));
    else
        nu = ea;
    const double phi = nu + d->omega;
    const double s2 = sin(2.0 * phi);
    const double c2 = cos(2.0 * phi);

    double u = phi;
    double inc = d->i0;
    // Harmonic corrections and the inclination rate enter only for kind 1; a reduced request is
    // plain Kepler motion with a drifting node.
    if (full) {
        u += d->cus * s2 + d->cuc * c2;
        r += d->crs * s2 + d->crc * c2;
        inc += d->cis * s2 + d->cic * c2 + d->idot * tk;
    }
    const double xp = r * cos(u);
    const double yp = r * sin(u);
    // Earth-fixed longitude of the node: its own drift less the Earth's turn since toe, less the
    // turn from the start of the week to toe.
    const double om = d->omega0 + (d->omega_dot - SI_OMEGA_E) * tk - SI_OMEGA_E * d->toe;
    const double cos_om = cos(om), sin_om = sin(om);
    const double cos_i = cos(inc), sin_i = sin(inc);

    double x = xp * cos_om - yp * cos_i * sin_om;
    double y = xp * sin_om + yp * cos_i * cos_om;
    const double z = yp * sin_i;

    // The Earth turns while the signal travels, so the result is rotated into the frame of the
    // reception moment. 75 ms gives 5.47e-6 rad, about 145 m at the GPS orbit radius.
    const double theta = rq->transit_ms * SI_OMEGA_E_MS;
    const double cth = cos(theta), sth = sin(theta);
    const double xr = x * cth + y * sth;
    const double yr = y * cth - x * sth;

    // Velocity.
    const double edot = n / one_ecos;
    const double nudot = sqrt(1.0 - e * e) * edot / one_ecos;
    double udot = nudot;
    double rdot = e * a * edot * sin_e;
    double idot = 0.0;
    if (full) {
        udot += 2.0 * nudot * (d->cus * c2 - d->cuc * s2);
        rdot += 2.0 * nudot * (d->crs * c2 - d->crc * s2);
        idot = d->idot + 2.0 * nudot * (d->cis * c2 - d->cic * s2);
    }
    const double xpd = rdot * cos(u) - yp * udot;
    const double ypd = rdot * sin(u) + xp * udot;
    const double omk = d->omega_dot - SI_OMEGA_E;
    const double va = xpd - yp * omk * cos_i;
    double vb = ypd * cos_i + xp * omk;
    if (full)
        vb -= yp * idot * sin_i;
    const double vx = va * cos_om - vb * sin_om;
    const double vy = va * sin_om + vb * cos_om;
    double vz = ypd * sin_i;
    if (full)
        vz += yp * idot * cos_i;

    rq->r = r;
    rq->x = xr;
    rq->y = yr;
    rq->z = z;
    rq->vx = vx * cth + vy * sth;
    rq->vy = vy * cth - vx * sth;
    rq->vz = vz;
    rq->dt = dt;
    rq->zero[0] = rq->zero[1] = rq->zero[2] = 0;
    return 0;
}

// The point must lie off the Earth's axis, because rho is a divisor.
void SI_localUnitVect(double frame[3][3], double x, double y, double z) {
    const double rho = sqrt(x * x + y * y);
    const double rr = sqrt(x * x + y * y + z * z);
    frame[0][0] = -x / rho * z / rr;
    frame[0][1] = -y / rho * z / rr;
    frame[0][2] = rho / rr;
    frame[1][0] = -y / rho;
    frame[1][1] = x / rho;
    frame[1][2] = 0.0;
    frame[2][0] = x / rr;
    frame[2][1] = y / rr;
    frame[2][2] = z / rr;
}

double SI_satAzEl(double frame[3][3], double x, double y, double z, SDB_SI_los* s) {
    const double dx = s->x - x, dy = s->y - y, dz = s->z - z;
    s->north = (frame[0][0] * dx + frame[0][1] * dy + frame[0][2] * dz) / s->range;
    s->east = (frame[1][0] * dx + frame[1][1] * dy + frame[1][2] * dz) / s->range;
    s->up = (frame[2][0] * dx + frame[2][1] * dy + frame[2][2] * dz) / s->range;
    double az = atan2(s->east, s->north);
    if (az < 0.0)
        az += SI_TWO_PI;
    s->azimuth = az;
    s->elevation = atan2(s->up, sqrt(s->north * s->north + s->east * s->east));
    return s->elevation;
}

// Only the satellite's velocity counts, so the user is taken as at rest. A range growing by 100
// m/s gives about -525.5 Hz.
double SI_satDoppler(SDB_SI_los* s, double x, double y, double z) {
    const double dx = s->x - x, dy = s->y - y, dz = s->z - z;
    s->range = sqrt(dx * dx + dy * dy + dz * dz);
    const double rate = (dx * s->vx + dy * s->vy + dz * s->vz) / s->range;
    return rate * (-SI_L1_HZ / SI_SPEED_OF_LIGHT);
}
