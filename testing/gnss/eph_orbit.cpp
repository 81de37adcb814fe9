/*
 * Turns one broadcast ephemeris into earth-fixed satellite position, velocity and clock
 * correction, and converts receiver coordinates to geodetic ones for elevation angles. Position
 * and clock share the Kepler solver, while velocity comes from differencing positions. Nothing
 * here is stateful, and times are seconds of week without a week number.
 */
#include "eph_orbit.h"

#include <cmath>

namespace vr_gnss {

// Wraps once, so t and ref should both be seconds of week: t = 100 and ref = 604700 give -604600,
// then 200.
double EphWeekDiff(double t, double ref) {
    double d = t - ref;
    if (d > 302400.0)
        d -= 604800.0;
    if (d < -302400.0)
        d += 604800.0;
    return d;
}

namespace {

const double kGM = 3.986005e14;
const double kF = -4.442807633e-10;  // -2 sqrt(GM) / c^2, s / sqrt(m)

// Solves Kepler's equation by fixed-point iteration from the mean anomaly; the error shrinks by
// roughly the eccentricity each pass, so near-circular orbits stop long before the cap of 50.
double EccAnomaly(const RinexEph& e, double tk, double* n_out) {
    double a = e.sqrt_a * e.sqrt_a;
    double n = std::sqrt(kGM / (a * a * a)) + e.delta_n;
    double m = e.m0 + n * tk, ek = m;
    for (int k = 0; k < 50; ++k) {
        double next = m + e.e * std::sin(ek);
        if (std::fabs(next - ek) < 1e-15) {
            ek = next;
            break;
        }
        ek = next;
    }
    if (n_out)
        *n_out = n;
    return ek;
}

void EphPos(const RinexEph& e, double t, double out[3]) {
    double tk = EphWeekDiff(t, e.toe);
    double a = e.sqrt_a * e.sqrt_a;
    double ek = EccAnomaly(e, tk, nullptr);
    double nu = std::atan2(std::sqrt(1 - e.e * e.e) * std::sin(ek), std::cos(ek) - e.e);
    double phi = nu + e.omega;
    double s2 = std::sin(2 * phi), c2 = std::cos(2 * phi);
    double u = phi + e.cus * s2 + e.cuc * c2;
    double r = a * (1 - e.e * std::cos(ek)) + e.crs * s2 + e.crc * c2;
    double i = e.i0 + e.idot * tk + e.cis * s2 + e.cic * c2;
    // omega0 is referred to the start of the week, so the earth's turn up to toe is removed as
    // well as the turn during tk.
    double om = e.omega0 + (e.omega_dot - kEphOmegaE) * tk - kEphOmegaE * e.toe;
    double x = r * std::cos(u), y = r * std::sin(u);
    out[0] = x * std::cos(om) - y * std::cos(i) * std::sin(om);
    out[1] = x * std::sin(om) + y * std::cos(i) * std::cos(om);
    out[2] = y * std::sin(i);
}

}  // namespace

// Central difference over 2 ms of earth-fixed positions, so the velocity already includes the
// effect of the rotating frame.
void EphSatPosVel(const RinexEph& e, double t, double pos[3], double vel[3]) {
    EphPos(e, t, pos);
    const double h = 1e-3;
    double p1[3], p2[3];
    EphPos(e, t - h, p1);
    EphPos(e, t + h, p2);
    for (int i = 0; i < 3; ++i)
        vel[i] = (p2[i] - p1[i]) / (2 * h);
}

double EphSatClock(const RinexEph& e, double t) {
    double dt = EphWeekDiff(t, e.toc);
    // The polynomial counts from toc but the orbit from toe, hence two separate time differences.
    double ek = EccAnomaly(e, EphWeekDiff(t, e.toe), nullptr);
    return e.af0 + e.af1 * dt + e.af2 * dt * dt + kF * e.e * e.sqrt_a * std::sin(ek) - e.tgd;
}

void FixEcefToGeodetic(const double xyz[3], double* lat, double* lon, double* h) {
    const double a = 6378137.0, f = 1.0 / 298.257223563, e2 = f * (2 - f);
    double p = std::hypot(xyz[0], xyz[1]);
    // The starting latitude is exact for height zero; the loop then refines height and latitude
    // together.
    double la = std::atan2(xyz[2], p * (1 - e2)), hh = 0.0;
    for (int k = 0; k < 20; ++k) {
        double s = std::sin(la), n = a / std::sqrt(1 - e2 * s * s);
        hh = p / std::cos(la) - n;
        la = std::atan2(xyz[2], p * (1 - e2 * n / (n + hh)));
    }
    *lat = la;
    *lon = std::atan2(xyz[1], xyz[0]);
    *h = hh;
}

double EphElevation(const double rx[3], const double sat[3]) {
    double lat, lon, h;
    FixEcefToGeodetic(rx, &lat, &lon, &h);
    const double up[3] = {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
    const double d[3] = {sat[0] - rx[0], sat[1] - rx[1], sat[2] - rx[2]};
    const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Written as a negation so that a NaN distance also returns 0, as coinciding points do.
    if (!(r > 0))
        return 0.0;
    return std::asin((d[0] * up[0] + d[1] * up[1] + d[2] * up[2]) / r);
}

}  // namespace vr_gnss
