// Geocentric Sun and Moon of the force model.
#include <cmath>

#include "esp_orbit.h"
#include "esp_sunmoon.h"

namespace {
// Computes the positions of the Sun and the Moon, in km on equatorial axes, from a Julian date.
// Both functions sum table-driven trigonometric series for ecliptic coordinates and distance, then
// rotate by the obliquity of the ecliptic. They keep no state, so each call depends on its date
// and the constant tables alone.
const double kTwoPi = 6.283185307179586;
const double kArcsec = 206264.80624709636;
const double kAu = 149597870.691;
const double kEarthRadii = 6378.14;

// Fraction of revolutions, in radians.
double Rev(double x) { return (x - std::floor(x)) * kTwoPi; }

// Each term's phase is the sum of its five integer multipliers times the angles in a. Longitude
// and latitude use sines, distance uses cosines.
double Sum(const ESP_MOON_TERM* t, int n, const double a[5], bool cosine) {
    double s = 0;
    for (int i = 0; i < n; ++i) {
        double arg = 0;
        for (int j = 0; j < 5; ++j) arg += t[i].k[j] * a[j];
        s += t[i].amp * (cosine ? std::cos(arg) : std::sin(arg));
    }
    return s;
}
}  // namespace

void m_sun_pos(double JD, double position[3]) {
    // Time from J2000 in units of 10000 Julian years, as the table frequencies expect.
    double U = (JD - 2451545.0) / 3652500.0;
    double lam = 4.9353929 + 62833.196168 * U;
    double r = 1.0001026;
    double sl = 0, sr = 0;
    for (int i = 0; i < ESP_SUN_TERMS; ++i) {
        const ESP_SUN_TERM& t = esp_sun_terms[i];
        double arg = t.alpha + t.nu * U;
        sl += t.l * std::sin(arg);
        sr += t.r * std::cos(arg);
    }
    lam += 1e-7 * sl;
    r += 1e-7 * sr;
    lam += 1e-7 * (-993.0 + 17.0 * std::cos(3.10 + 62830.14 * U));
    // These two angles correct both the longitude and the obliquity.
    double A1 = 2.18 - 3375.7 * U + 0.36 * U * U;
    double A2 = 3.51 + 125666.39 * U + 0.10 * U * U;
    lam += 1e-7 * (-834.0 * std::sin(A1) - 64.0 * std::sin(A2));
    double eps = 1e-7 * (4090928.0 + 446.0 * std::cos(A1) + 28.0 * std::cos(A2) +
                         U * (-226938.0 + U * (-75.0 + U * (96926.0 + U * (-2491.0 - 12104.0 * U)))));
    double R = r * kAu;
    position[0] = R * std::cos(lam);
    // The Sun's ecliptic latitude is taken as zero, so one rotation about the x axis is enough.
    position[1] = R * std::sin(lam) * std::cos(eps);
    position[2] = R * std::sin(lam) * std::sin(eps);
}

void m_moon_simple(double JD, double position[3]) {
    double d = JD - 2451545.0;
    double Lm = Rev(0.606434 + 0.03660110129 * d);
    double a[5] = {Rev(0.374897 + 0.03629164709 * d),   // l
                   Rev(0.993126 + 0.0027377785 * d),    // l'
                   Rev(0.259091 + 0.0367481952 * d),    // F
                   Rev(0.827362 + 0.03386319198 * d),   // D
                   Rev(0.347343 - 0.00014709391 * d)};  // node
    double lon = Lm + Sum(esp_moon_lon_terms, esp_moon_lon_count, a, false) / kArcsec;
    double lat = Sum(esp_moon_lat_terms, esp_moon_lat_count, a, false) / kArcsec;
    double dist = (60.36298 + Sum(esp_moon_dist_terms, esp_moon_dist_count, a, true)) * kEarthRadii;
    // At J2000 c is 1, and the obliquity is 84381 arcsec plus a node term of up to 9.
    double c = d / 36525.0 + 1.0;
    double eps = (84428.0 - 47.0 * c + 9.0 * std::cos(a[4])) / kArcsec;
    // Both arguments are divided by cos(lat), which is positive, so atan2 still finds the right
    // quadrant.
    double ra = std::atan2(std::sin(lon) * std::cos(eps) - std::tan(lat) * std::sin(eps), std::cos(lon));
    if (ra < 0) ra += kTwoPi;
    double dec = std::asin(std::sin(lat) * std::cos(eps) + std::cos(lat) * std::sin(eps) * std::sin(lon));
    position[0] = dist * std::cos(ra) * std::cos(dec);
    position[1] = dist * std::sin(ra) * std::cos(dec);
    position[2] = dist * std::sin(dec);
}
