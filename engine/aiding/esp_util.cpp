// Vector helpers, element conversion and satellite error model of
// self-prediction.
#include "esp_util.h"

#include <cmath>

namespace {
const double kTwoPi = 6.283185307179586;
const double kPi = 3.141592653589793;
const double kInvMu = 2.5087779518863545e-6;  // 1 / (398600.4418 km^3/s^2)
const double kEarthRate = 7.2921151467e-5;

// Error figure tables (value at age 0 first).
const double kF1[19] = {0, 2, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4, 5, 5, 6, 6, 7, 7, 8};
const double kF2[37] = {0,  14, 35, 43, 42, 55, 62, 55, 43, 42, 35, 16, 12,
                        19, 40, 46, 47, 58, 64, 55, 47, 49, 41, 29, 29, 34,
                        51, 54, 55, 66, 69, 61, 59, 63, 54, 51, 54};
const double kF3[37] = {0,  22, 47, 66, 74, 84, 90, 81, 71, 62, 41, 23, 23,
                        35, 55, 71, 79, 85, 87, 77, 69, 62, 53, 51, 56, 67,
                        81, 93, 97, 101, 98, 94, 93, 93, 93, 96, 107};
const double kF4[19] = {0, 0, 1, 1, 2, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 9};

// One figure: linear in the table, the given slope per step beyond it.
double Figure(double age, double step, const double* table, int length, double slope) {
    // Both table spans end at 259200 s (18 steps of 14400 s, 36 steps of 7200 s), so the line
    // beyond a table starts at its last value without a jump. At exactly that age fl + 1 equals
    // the length, and the last return adds zero. Negative ages must be clamped by the caller,
    // since they would land on that line too.
    double a = age / step;
    double fl = std::floor(a);
    // i is the 0-based index of the table value at or below the age.
    if (fl >= 0 && fl + 1 < length) {
        int i = static_cast<int>(fl);
        return table[i] + (a - fl) * (table[i + 1] - table[i]);
    }
    return table[length - 1] + (age - 259200.0) / step * slope;
}
}  // namespace

double ESP_dot3(const double a[3], const double b[3]) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

double ESP_norm3(const double a[3]) { return std::sqrt(ESP_dot3(a, a)); }

void ESP_cross3(const double a[3], const double b[3], double out[3]) {
    // The temporaries allow out to be the same array as a or b.
    double x = a[1] * b[2] - a[2] * b[1];
    double y = a[2] * b[0] - a[0] * b[2];
    double z = a[0] * b[1] - a[1] * b[0];
    out[0] = x;
    out[1] = y;
    out[2] = z;
}

void ESP_uvector3(const double a[3], double out[3]) {
    double n = ESP_norm3(a);
    for (int i = 0; i < 3; ++i) out[i] = (n == 0.0) ? -2147483648.0 : a[i] / n;
}

double ESP_atan3(double y, double x) {
    double v = std::atan2(y, x);
    return (v < 0) ? v + kTwoPi : v;
}

double ESP_modulo2pi(double x) {
    // fmod keeps the sign of x, so one added turn is enough: -7 gives -0.717 and then 5.566.
    double v = std::fmod(x, kTwoPi);
    return (v < 0) ? v + kTwoPi : v;
}

double ESP_nu2M(double nu, double e) {
    double s = std::sqrt(1.0 - e * e);
    double d = 1.0 + e * std::cos(nu);
    // The two arguments are the sine and cosine of the eccentric anomaly, and the return applies
    // Kepler's equation to it. The eccentricity must stay below 1 for the root to be usable.
    double E = std::atan2(s * std::sin(nu) / d, (std::cos(nu) + e) / d);
    return E - e * s * std::sin(nu) / d;
}

double ESP_gps2sidereal(double week, double tow, double leap) {
    // x counts Julian centuries from J2000 (Julian day 2451545.0), and 2444244.5 is the GPS epoch.
    // The polynomial yields seconds of sidereal time, so 43200 s correspond to pi.
    double x = (7.0 * week + (tow + leap) / 86400.0 + 2444244.5 - 2451545.0) / 36525.0;
    double g = std::fmod(67310.54841 + 3164400184.812866 * x + 0.093104 * x * x -
                             6.2e-6 * x * x * x,
                         86400.0);
    return g / 43200.0 * kPi;
}

double ESP_rad2semicircle(double x) {
    double v = std::fmod(x / kPi, 2.0);
    if (v > 1.0) v -= 2.0;
    if (v < -1.0) v += 2.0;
    return v;
}

uint32_t m_get_sv_error(double age) {
    if (std::isnan(age)) return 0xFFFFFFFFu;
    if (age < 0) age = 0;
    double f1 = std::round(Figure(age, 14400.0, kF1, 19, 2.0 / 3.0));
    double f2 = std::round(Figure(age, 7200.0, kF2, 37, 3.888888888888889));
    double f3 = std::round(Figure(age, 7200.0, kF3, 37, 5.555555555555555));
    double f4 = std::round(Figure(age, 14400.0, kF4, 19, 0.9));
    // The limits are the largest values of fields of 6, 9, 10 and 6 bits; a larger figure would
    // spill into its neighbour. An age of 7200 s gives 1, 14, 22 and 0, packed as 1 + 64 * 14 +
    // 32768 * 22 = 721793.
    if (!(f1 <= 63 && f2 <= 511 && f3 <= 1023 && f4 <= 63)) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(f1) + 64u * static_cast<uint32_t>(f2) +
           32768u * static_cast<uint32_t>(f3) + (static_cast<uint32_t>(f4) << 25);
}

void ESP_ECI2Orb(const double position[3], const double velocity[3], int32_t tow, int32_t week,
                 int32_t leap, double elements[6]) {
    const double* r = position;
    const double* v = velocity;
    double h[3], vh[3], rhat[3], ev[3];
    ESP_cross3(r, v, h);
    ESP_cross3(v, h, vh);
    ESP_uvector3(r, rhat);
    for (int i = 0; i < 3; ++i) ev[i] = vh[i] * kInvMu - rhat[i];
    double hh[3];
    ESP_uvector3(h, hh);
    // p and q are the equinoctial elements tan(i/2) sin(node) and tan(i/2) cos(node), and f and g
    // span the orbit plane. This form stays regular at zero inclination but divides by zero for
    // hh[2] = -1, an equatorial retrograde orbit.
    double p = hh[0] / (1.0 + hh[2]);
    double q = -hh[1] / (1.0 + hh[2]);
    double a = 1.0 / (2.0 / ESP_norm3(r) - ESP_dot3(v, v) * kInvMu);
    double u = 1.0 / (1.0 + p * p + q * q);
    double f[3] = {u * (1.0 - p * p + q * q), u * 2.0 * p * q, u * -2.0 * p};
    double g[3] = {u * 2.0 * p * q, u * (1.0 + p * p - q * q), u * 2.0 * q};
    double inc = 2.0 * std::atan(std::sqrt(p * p + q * q));
    double node = (inc > 1e-8) ? ESP_atan3(p, q) : 0.0;
    // Removing the sidereal angle and adding the rotation since the week began refers the node to
    // Greenwich at the start of the week.
    double node0 = node - ESP_gps2sidereal(week, tow, leap) + tow * kEarthRate;
    double eg = ESP_dot3(ev, g), ef = ESP_dot3(ev, f);
    double e = std::sqrt(eg * eg + ef * ef);
    double argp = (e > 1e-8) ? ESP_modulo2pi(ESP_atan3(eg, ef) - node) : 0.0;
    double L = ESP_atan3(ESP_dot3(r, g), ESP_dot3(r, f));
    double nu = ESP_modulo2pi(L - node - argp);
    double M0 = ESP_nu2M(nu, e);
    elements[0] = std::sqrt(a * 1000.0);
    elements[1] = e;
    elements[2] = ESP_rad2semicircle(inc);
    elements[3] = ESP_rad2semicircle(argp);
    elements[4] = ESP_rad2semicircle(node0);
    elements[5] = ESP_rad2semicircle(M0);
}
