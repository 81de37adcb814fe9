// Orbit frames, broadcast orbit, force model and RKF 7(8) integrator of
// self-prediction.
#include "esp_orbit.h"

#include <cmath>

#include "esp_util.h"

namespace {
// Computes satellite orbits in two ways, from broadcast elements and by numerical integration of
// the forces, and converts between Earth-fixed and inertial axes. m_cal_orb turns broadcast
// positions into inertial states; m_refp648_orbit_propagate_step carries a state forward through
// m_refp60_rkf78_esp, which calls m_acc_total for each stage of a step. All of them take the frame
// from m_gps_to_sidereal, so states from one can be handed to another. The Sun and Moon positions
// are kept in the caller's integ array between calls; the only state held here is the pointer to
// the run flag, which must be registered before it can stop an integration.
const double kPi = 3.141592653589793;
// Square root of 3.986005e14 m^3/s^2, the value broadcast elements are defined with. It differs
// slightly from kMu, which serves the force model; exchanging the two would shift the orbits.
const double kSqrtMuBroadcast = 19964981.843217388;  // m^1.5/s
const double kEarthRateBroadcast = 7.2921151467e-5;
const double kMu = 398600.4418;  // km^3/s^2
const double kRe = 6378.137;
const double kMuMoon = 4902.799;
const double kMuSun = 1.32712428e11;
// Solar radius of 696000 km plus kRe, used for the opening angle of the shadow cone.
const double kSunPlusEarth = 702378.137;
const double kAuSrp = 149597870.66;
// Mean (secular) pole in the Earth-fixed frame, milliarcseconds and
// milliarcseconds per year since 2000.0: x = 55.0 + 1.677 y, y = 320.5 + 3.460 y.
const double kPoleX0 = 55.0, kPoleXRate = 1.677, kPoleY0 = 320.5, kPoleYRate = 3.460;
const double kMasToRad = 4.84813681109536e-9;

// Unnormalised coefficients C(n, m), S(n, m) to degree and order 6.
const double kC[7][7] = {
    {0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0},
    {-0.001082626683553, -2.414000000001e-10, 1.574460374564e-06, 0, 0, 0, 0},
    {2.532656485332e-06, 2.192638529169e-06, 3.089892068805e-07, 1.005487780644e-07, 0, 0, 0},
    {1.619621591367e-06, -5.087993604038e-07, 7.841758598438e-08, 5.920994026291e-08,
     -3.984074117663e-09, 0, 0},
    {2.272960828687e-07, -5.318030150076e-08, 1.055871683909e-07, -1.493006374923e-08,
     -2.299300290127e-09, 4.308224620518e-10, 0},
    {-5.406812391071e-07, -5.98656698653e-08, 5.992912385436e-09, 1.185420726513e-09,
     -3.263617780523e-10, -2.155941069119e-10, 2.25434970831e-12}};
const double kS[7][7] = {
    {0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0},
    {0, 1.5431e-09, -9.03803807e-07, 0, 0, 0, 0},
    {0, 2.6842489e-07, -2.11437612e-07, 1.97222559e-07, 0, 0, 0},
    {0, -4.49144873e-07, 1.48177868e-07, -1.20077668e-08, 6.52571425e-09, 0, 0},
    {0, -8.08586948e-08, -5.23291936e-08, -7.09734237e-09, 3.86712336e-10, -1.64818263e-09, 0},
    {0, 2.06841175e-08, -4.64930357e-08, 1.87163685e-10, -1.78450285e-09, -4.32981337e-10,
     -5.52609366e-11}};

// Fehlberg 7(8) tableau.
const double kC78[13] = {0.0,       2.0 / 27.0, 1.0 / 9.0, 1.0 / 6.0, 5.0 / 12.0, 0.5, 5.0 / 6.0,
                         1.0 / 6.0, 2.0 / 3.0,  1.0 / 3.0, 1.0,       0.0,        1.0};
// Row s weights the slopes of the stages before it, and its entries add up to kC78[s]: for row 3,
// 1/24 + 1/8 = 1/6. A changed entry must keep that sum.
const double kA78[13][12] = {
    {0},
    {2.0 / 27.0},
    {1.0 / 36.0, 1.0 / 12.0},
    {1.0 / 24.0, 0.0, 1.0 / 8.0},
    {5.0 / 12.0, 0.0, -25.0 / 16.0, 25.0 / 16.0},
    {1.0 / 20.0, 0.0, 0.0, 1.0 / 4.0, 1.0 / 5.0},
    {-25.0 / 108.0, 0.0, 0.0, 125.0 / 108.0, -65.0 / 27.0, 125.0 / 54.0},
    {31.0 / 300.0, 0.0, 0.0, 0.0, 61.0 / 225.0, -2.0 / 9.0, 13.0 / 900.0},
    {2.0, 0.0, 0.0, -53.0 / 6.0, 704.0 / 45.0, -107.0 / 9.0, 67.0 / 90.0, 3.0},
    {-91.0 / 108.0, 0.0, 0.0, 23.0 / 108.0, -976.0 / 135.0, 311.0 / 54.0, -19.0 / 60.0,
     17.0 / 6.0, -1.0 / 12.0},
    {2383.0 / 4100.0, 0.0, 0.0, -341.0 / 164.0, 4496.0 / 1025.0, -301.0 / 82.0,
     2133.0 / 4100.0, 45.0 / 82.0, 45.0 / 164.0, 18.0 / 41.0},
    {3.0 / 205.0, 0.0, 0.0, 0.0, 0.0, -6.0 / 41.0, -3.0 / 205.0, -3.0 / 41.0, 3.0 / 41.0,
     6.0 / 41.0, 0.0},
    {-1777.0 / 4100.0, 0.0, 0.0, -341.0 / 164.0, 4496.0 / 1025.0, -289.0 / 82.0,
     2193.0 / 4100.0, 51.0 / 82.0, 33.0 / 164.0, 12.0 / 41.0, 0.0, 1.0}};
// The weights add up to 1. Stages 0 and 10 have weight 0 here but still count, since the error
// estimate compares them with stages 11 and 12.
const double kB78[13] = {0.0,         0.0,         0.0,          0.0, 0.0,
                         34.0 / 105.0, 9.0 / 35.0,  9.0 / 35.0,   9.0 / 280.0, 9.0 / 280.0,
                         0.0,          41.0 / 840.0, 41.0 / 840.0};

const std::atomic<int16_t>* g_esp_run_flag = nullptr;

// sin from cos with the sign of the angle reduced to 0 .. 2 pi.
double SinFromCos(double c, double reduced) {
    // fmax stops a cosine rounded just beyond 1 from giving NaN. The sign test works only for an
    // angle already reduced to 0 .. 2 pi.
    double s = std::sqrt(std::fmax(0.0, 1.0 - c * c));
    return (reduced >= kPi) ? -s : s;
}

// Inertial = R * Earth-fixed (column-major R).
void Rotate(const double R[9], const double a[3], double out[3]) {
    // The results go through temporaries, so out may be the same array as a.
    double x = R[0] * a[0] + R[3] * a[1] + R[6] * a[2];
    double y = R[1] * a[0] + R[4] * a[1] + R[7] * a[2];
    double z = R[2] * a[0] + R[5] * a[1] + R[8] * a[2];
    out[0] = x;
    out[1] = y;
    out[2] = z;
}

void RotateT(const double R[9], const double a[3], double out[3]) {
    // The transpose serves as the inverse because R is orthogonal up to second-order terms in the
    // pole offset, about 1e-12.
    double x = R[0] * a[0] + R[1] * a[1] + R[2] * a[2];
    double y = R[3] * a[0] + R[4] * a[1] + R[5] * a[2];
    double z = R[6] * a[0] + R[7] * a[1] + R[8] * a[2];
    out[0] = x;
    out[1] = y;
    out[2] = z;
}

void SplitTime(double t, double* week, double* tow) {
    *week = std::floor(t / 604800.0);
    *tow = t - *week * 604800.0;
}

// Radiation pressure of classes 1 to 3 (km/s^2), added to acc.
void AddRadiationPressure(const double r[3], const double s[3], int sv_class, double acc[3]) {
    double rn = ESP_norm3(r), sn = ESP_norm3(s);
    double sh[3] = {s[0] / sn, s[1] / sn, s[2] / sn};
    double rs = r[0] * sh[0] + r[1] * sh[1] + r[2] * sh[2];
    // Only a satellite on the far side of the Earth from the Sun can be in shadow. It is shaded
    // when its distance from the Sun-Earth line is within the cone: at 26560 km from the centre
    // the limit is about 6499 km, a little more than the Earth's radius. Shadow is all or nothing,
    // with no partial light.
    if (rs < 0) {
        double c[3];
        ESP_cross3(r, sh, c);
        double bound = rn * std::sin(std::asin(kSunPlusEarth / sn) + std::asin(kRe / rn));
        if (ESP_norm3(c) <= bound) return;  // shadow
    }
    double ez[3] = {-r[0] / rn, -r[1] / rn, -r[2] / rn};
    double d[3] = {s[0] - r[0], s[1] - r[1], s[2] - r[2]};
    double dn = ESP_norm3(d);
    double u[3] = {d[0] / dn, d[1] / dn, d[2] / dn};
    double cb = ez[0] * u[0] + ez[1] * u[1] + ez[2] * u[2];
    double sb = std::sqrt(std::fmax(0.0, 1.0 - cb * cb));
    double y[3], x[3];
    ESP_cross3(ez, u, y);
    ESP_cross3(y, ez, x);
    double c2 = cb * cb, c4 = c2 * c2, c6 = c4 * c2;
    // Sines of 3, 5 and 7 times the angle, written as polynomials in its sine and cosine. At 90
    // degrees, cb = 0 and sb = 1 give -1, 1 and -1.
    double s3 = sb * (4.0 * c2 - 1.0);
    double s5 = sb * (1.0 - 12.0 * c2 + 16.0 * c4);
    double s7 = sb * (64.0 * c6 - 80.0 * c4 + 24.0 * c2 - 1.0);
    double X, Z, M;
    if (sv_class == 1) {
        X = -8.96 * sb + 0.16 * s3 + 0.10 * s5 - 0.07 * s7;
        Z = -8.43 * cb;
        M = 1817.0;
    } else {
        double c3 = cb * (1.0 - 4.0 * sb * sb);
        double c5 = std::sqrt(std::fmax(0.0, 1.0 - s5 * s5));
        double b5 = ESP_modulo2pi(5.0 * std::atan2(sb, cb));
        // The square root loses the sign of the cosine, so it is restored from the angle: for 30
        // degrees, five times the angle is 150 and c5 becomes -0.866.
        if (b5 >= kPi / 2 && b5 <= 3 * kPi / 2) c5 = -c5;
        X = -11.0 * sb - 0.2 * s3 + 0.2 * s5;
        Z = -11.3 * cb + 0.1 * c3 + 0.2 * c5;
        M = 2032.0;
    }
    double f = 2e-8 / M * (kAuSrp / dn) * (kAuSrp / dn);
    for (int i = 0; i < 3; ++i) acc[i] += f * (X * x[i] + Z * ez[i]);
}

void AddThirdBody(const double r[3], const double s[3], double mu, double acc[3]) {
    // The second term subtracts the pull of the body on the Earth itself, because the origin falls
    // along with the Earth. At the Earth's centre the two cancel.
    double d[3] = {s[0] - r[0], s[1] - r[1], s[2] - r[2]};
    double dn = ESP_norm3(d), sn = ESP_norm3(s);
    double d3 = dn * dn * dn, s3 = sn * sn * sn;
    for (int i = 0; i < 3; ++i) acc[i] += mu * (d[i] / d3 - s[i] / s3);
}

bool Finite6(const double* y) {
    for (int i = 0; i < 6; ++i)
        if (!std::isfinite(y[i])) return false;
    return true;
}

// Sun or Moon in the inertial frame at the frame's JD (GPS time + leap):
// the series are evaluated at dynamical time (GPS + 51.184 s) and turned
// about z by the sidereal angle of the frame's 2 * leap seconds ahead of
// universal time, so the bodies stand where they are relative to the Earth.
void BodyInFrame(bool sun, double jd, double leap, double out[3]) {
    // jd already contains leap, so it is taken out again before the dynamical offset is added;
    // with leap = 18 the net shift is 33.184 s.
    double jd_dyn = jd + (51.184 - leap) / 86400.0;
    double b[3];
    if (sun)
        m_sun_pos(jd_dyn, b);
    else
        m_moon_simple(jd_dyn, b);
    // With leap = 18 this is 36 s of Earth rotation, about 0.0026 rad or 0.15 degrees.
    double a = 2.0 * leap * m_sidereal_rate(jd), c = std::cos(a), s = std::sin(a);
    out[0] = c * b[0] - s * b[1];
    out[1] = s * b[0] + c * b[1];
    out[2] = b[2];
}

// Sun or Moon cache of the integrator state for the interval t0 .. t1.
void UpdateCache(double t0, double t1, double leap, double* cache, bool sun) {
    double window = cache[0];
    double m = t0 + (t1 - t0) / 2.0;
    // The cached position is kept while the middle of the interval lies within half a window of
    // its time. A window of 0 makes m_acc_total ignore the cache and compute the body at each
    // stage.
    if (std::fabs(window / 2.0) < std::fabs(m - cache[1])) {
        // For a forward interval this equals t0 + window / 2. With a window of 3600 s and calls of
        // 900 s from 0, the position is taken at 1800 and serves four calls; the fifth, with
        // middle 4050, renews it at 5400.
        double te = m + (window - (t1 - t0)) / 2.0;
        double week, tow, R[9], theta, jd;
        SplitTime(te, &week, &tow);
        m_gps_to_sidereal(week, tow, leap, R, &theta, &jd);
        BodyInFrame(sun, jd, leap, cache + 2);
        cache[1] = te;
    }
}
}  // namespace

// Pole of rotation (xp, yp, radians) at JD: the Earth's rotation axis lies
// along (xp, -yp, 1) in the Earth-fixed frame.
static void EspPoleOfDate(double jd, double* xp, double* yp) {
    // For the start of 2020 this is 20 years, so xp is 88.54 and yp 389.7 milliarcseconds; the
    // latter moves a point at 26560 km by about 50 m.
    double years = (jd - 2451545.0) / 365.25;
    *xp = (kPoleX0 + kPoleXRate * years) * kMasToRad;
    *yp = (kPoleY0 + kPoleYRate * years) * kMasToRad;
}

// Rate of the sidereal angle: the time derivative of the same IAU 1982
// formula (seconds of angle per Julian century, to rad/s).
double m_sidereal_rate(double JD) {
    double T = (JD - 2451545.0) / 36525.0;
    double per_century = 3164400184.812866 + 2.0 * 0.093104 * T - 3.0 * 6.2e-6 * T * T;
    // 240 s of sidereal time make one degree. The result is near 7.29211586e-5 rad/s, slightly
    // above kEarthRateBroadcast, so the two are not interchangeable.
    return per_century * kPi / 180.0 / 240.0 / (36525.0 * 86400.0);
}

void m_gps_to_sidereal(double week, double tow, double leap, double R[9], double* theta,
                       double* JD) {
    // 2444244.5 is the Julian date of the GPS epoch, 6 January 1980.
    double jd = 2444244.5 + 7.0 * week + tow / 86400.0 + leap / 86400.0;
    double T = (jd - 2451545.0) / 36525.0;
    double sec = 67310.54841 + 3164400184.812866 * T + 0.093104 * T * T - 6.2e-6 * T * T * T;
    double th = ESP_modulo2pi(sec * kPi / 180.0 / 240.0);
    double c = std::cos(th);
    double s = SinFromCos(c, th);
    // R = Rz(theta) W', W' taking Earth-fixed axes to the axes of the rotation
    // pole (first order in xp, yp): the frame rotates about the true axis, so
    // it stays inertial instead of wobbling by the pole offset each day.
    double xp, yp;
    EspPoleOfDate(jd, &xp, &yp);
    R[0] = c;
    R[1] = s;
    R[2] = xp;
    R[3] = -s;
    R[4] = c;
    R[5] = -yp;
    // This column is chosen so that R takes the rotation axis (xp, -yp, 1) onto the inertial z
    // axis: the x and y parts cancel exactly. Changing the sign of one pole term alone would break
    // that.
    R[6] = -c * xp - s * yp;
    R[7] = -s * xp + c * yp;
    R[8] = 1;
    *theta = th;
    *JD = jd;
}

void m_svpe(const double par[ESP_PAR_COUNT], double tow, double week, int mode,
            double position[3], double velocity[3]) {
    double toe = par[ESP_PAR_TOE];
    // The week difference counts in full, so elements from the previous week work: toe 597600 seen
    // at tow 0 of the next week gives tk = 7200.
    double tk = (week - par[ESP_PAR_WEEK]) * 604800.0 + (tow - toe);
    double sqa = par[ESP_PAR_SQRTA];
    double A = sqa * sqa;
    double n = kSqrtMuBroadcast / (sqa * sqa * sqa) + par[ESP_PAR_DELTAN];
    double e = par[ESP_PAR_E];
    double M = par[ESP_PAR_M0] + n * tk;
    double E = M;
    // Fixed-point solution of Kepler's equation. Each pass shrinks the error by about the factor
    // e, so near-circular orbits converge in a few passes; the limit of 11 bounds the work for
    // larger e.
    for (int it = 0; it < 11; ++it) {
        double En = M + e * std::sin(E);
        double d = std::fabs(En - E);
        E = En;
        if (d <= 1e-13) break;
    }
    E = ESP_modulo2pi(E);
    double sE = std::sin(E), cE = std::cos(E);
    double q = std::sqrt(1.0 - e * e);
    // atan2 keeps the right quadrant over the full circle; the common positive divisor 1 - e * cE
    // is left out because it does not change the angle.
    double nu = std::atan2(q * sE, cE - e);
    double phi = nu + par[ESP_PAR_W];
    double s2 = std::sin(2.0 * phi), c2 = std::cos(2.0 * phi);
    double u = phi + par[ESP_PAR_CUS] * s2 + par[ESP_PAR_CUC] * c2;
    double r = A * (1.0 - e * cE) + par[ESP_PAR_CRS] * s2 + par[ESP_PAR_CRC] * c2;
    double inc = par[ESP_PAR_I0] + par[ESP_PAR_IDOT] * tk + par[ESP_PAR_CIS] * s2 +
                 par[ESP_PAR_CIC] * c2;
    double xp = r * std::cos(u), yp = r * std::sin(u);
    // Gives the node's longitude in Earth-fixed axes: the Earth's turn since toe is in the tk
    // term, and its turn from the start of the week to toe is in the last one.
    double om = par[ESP_PAR_OMEGA0] + (par[ESP_PAR_OMEGADOT] - kEarthRateBroadcast) * tk -
                kEarthRateBroadcast * toe;
    double cO = std::cos(om), sO = std::sin(om), ci = std::cos(inc), si = std::sin(inc);
    position[0] = xp * cO - yp * ci * sO;
    position[1] = xp * sO + yp * ci * cO;
    position[2] = yp * si;
    // In other modes velocity is left untouched, so the caller must not read it.
    if (mode != 2) return;
    double Ed = n / (1.0 - e * cE);
    double nud = Ed * q / (1.0 - e * cE);
    // The factor 2 in these rates comes from differentiating sines and cosines of 2 * phi.
    double ud = nud * (1.0 + 2.0 * (par[ESP_PAR_CUS] * c2 - par[ESP_PAR_CUC] * s2));
    double rd = A * e * sE * Ed + 2.0 * nud * (par[ESP_PAR_CRS] * c2 - par[ESP_PAR_CRC] * s2);
    double id = par[ESP_PAR_IDOT] + 2.0 * nud * (par[ESP_PAR_CIS] * c2 - par[ESP_PAR_CIC] * s2);
    double xpd = rd * std::cos(u) - r * ud * std::sin(u);
    double ypd = rd * std::sin(u) + r * ud * std::cos(u);
    double omd = par[ESP_PAR_OMEGADOT] - kEarthRateBroadcast;
    // The product rule on the position above: motion within the orbital plane, change of
    // inclination, and turning of the node at omd.
    velocity[0] = xpd * cO - ypd * ci * sO + yp * si * sO * id - position[1] * omd;
    velocity[1] = xpd * sO + ypd * ci * cO - yp * si * id * cO + position[0] * omd;
    velocity[2] = ypd * si + yp * ci * id;
}

void m_cal_orb(const double parameters[ESP_PAR_COUNT], const double tow[], const double week[],
               double leap, int n, double position[][3], double velocity[][3]) {
    for (int k = 0; k < n; ++k) {
        double R[9], theta, jd, r[3], v[3];
        m_gps_to_sidereal(week[k], tow[k], leap, R, &theta, &jd);
        m_svpe(parameters, tow[k], week[k], 2, r, v);
        // v + omega x r with omega along the rotation axis (R[2], R[5], 1) at
        // the rate of the frame's own angle.
        const double rate = m_sidereal_rate(jd);
        // R[2] and R[5] hold the pole offsets, so w points along the true rotation axis. It is in
        // Earth-fixed axes, hence the sum is formed before Rotate is applied.
        double w[3] = {rate * R[2], rate * R[5], rate};
        double vi[3] = {v[0] + w[1] * r[2] - w[2] * r[1], v[1] + w[2] * r[0] - w[0] * r[2],
                        v[2] + w[0] * r[1] - w[1] * r[0]};
        Rotate(R, r, position[k]);
        Rotate(R, vi, velocity[k]);
        for (int i = 0; i < 3; ++i) {
            position[k][i] /= 1000.0;
            velocity[k][i] /= 1000.0;
        }
    }
}

// Back to Earth-fixed axes, then turned about the Earth-fixed z axis alone;
// the velocity taken relative to axes that turn at the broadcast orbit's
// Earth rate, the rate its elements are read with.
void m_inertial_about_z(double week, double tow, double leap, double pos[3], double vel[3]) {
    double R[9], theta, jd, f[3], vr[3];
    m_gps_to_sidereal(week, tow, leap, R, &theta, &jd);
    const double w = m_sidereal_rate(jd);
    for (int i = 0; i < 3; ++i) {
        // The transpose of R written out. vr is still the inertial velocity, only expressed on
        // Earth-fixed axes; pos and vel are not overwritten until both are fully read.
        f[i] = R[3 * i] * pos[0] + R[3 * i + 1] * pos[1] + R[3 * i + 2] * pos[2];
        vr[i] = R[3 * i] * vel[0] + R[3 * i + 1] * vel[1] + R[3 * i + 2] * vel[2];
    }
    // Remove (omega along the pole - broadcast omega along z) x r.
    double d[3] = {w * R[2], w * R[5], w - kEarthRateBroadcast};
    vr[0] -= d[1] * f[2] - d[2] * f[1];
    vr[1] -= d[2] * f[0] - d[0] * f[2];
    vr[2] -= d[0] * f[1] - d[1] * f[0];
    // Only the sidereal angle is used here, through R[0] and R[1], so the pole tilt removed above
    // is not put back.
    pos[0] = R[0] * f[0] - R[1] * f[1];
    pos[1] = R[1] * f[0] + R[0] * f[1];
    pos[2] = f[2];
    vel[0] = R[0] * vr[0] - R[1] * vr[1];
    vel[1] = R[1] * vr[0] + R[0] * vr[1];
    vel[2] = vr[2];
}

void m_acc_nonsphere(const double r[3], double a[3]) {
    double x = r[0], y = r[1], z = r[2];
    double rr = ESP_norm3(r);
    double rho = std::sqrt(x * x + y * y);
    double sphi = z / rr;
    double cphi = rho / rr;
    double tphi = sphi / cphi;
    double lam = std::atan2(y, x);
    // One column more than the degree needs: the slope term reads P[n][m + 1], which for n = m = 6
    // is P[6][7] and must be 0.
    double P[8][8] = {{0}};
    P[0][0] = 1.0;
    P[1][0] = sphi;
    P[1][1] = cphi;
    for (int n = 2; n <= 6; ++n) {
        P[n][0] = ((2.0 * n - 1.0) * sphi * P[n - 1][0] - (n - 1.0) * P[n - 2][0]) / n;
        // The recursion also reads P[n - 2][m] above the diagonal, which relies on the zero fill:
        // P[2][1] is 0 + 3 * cphi * sphi.
        for (int m = 1; m < n; ++m) P[n][m] = P[n - 2][m] + (2.0 * n - 1.0) * cphi * P[n - 1][m - 1];
        P[n][n] = (2.0 * n - 1.0) * cphi * P[n - 1][n - 1];
    }
    double dUr = 0, dUphi = 0, dUlam = 0;
    // qn starts at the first power because the loop multiplies before use, so degree 2 gets q
    // squared.
    double q = kRe / rr, qn = q;
    for (int n = 2; n <= 6; ++n) {
        qn *= q;  // (Re/r)^n
        double sr = 0, sp = 0, sl = 0;
        for (int m = 0; m <= n; ++m) {
            double cm = std::cos(m * lam), sm = std::sin(m * lam);
            double cs = kC[n][m] * cm + kS[n][m] * sm;
            sr += P[n][m] * cs;
            sp += (P[n][m + 1] - m * tphi * P[n][m]) * cs;
            sl += m * P[n][m] * (kS[n][m] * cm - kC[n][m] * sm);
        }
        dUr += qn * (n + 1.0) * sr;
        dUphi += qn * sp;
        dUlam += qn * sl;
    }
    dUr *= -kMu / (rr * rr);
    dUphi *= kMu / rr;
    dUlam *= kMu / rr;
    // Converts the radial, latitude and longitude derivatives to x, y, z. The divisions by rho,
    // like tphi above, require a position off the Earth's z axis.
    double k = dUr / rr - z / (rr * rr * rho) * dUphi;
    a[0] = k * x - dUlam / (rho * rho) * y;
    a[1] = k * y + dUlam / (rho * rho) * x;
    a[2] = dUr / rr * z + rho / (rr * rr) * dUphi;
}

void m_acc_total(double t, const double state[6], double leap, int sv_class, double sun_window,
                 double moon_window, const double sun_pos[3], const double moon_pos[3],
                 double derivative[6]) {
    double week, tow, R[9], theta, jd;
    SplitTime(t, &week, &tow);
    m_gps_to_sidereal(week, tow, leap, R, &theta, &jd);
    const double* r = state;
    double rn = ESP_norm3(r);
    double r3 = rn * rn * rn;
    double acc[3];
    for (int i = 0; i < 3; ++i) acc[i] = -kMu * r[i] / r3;
    double rf[3], af[3], ai[3];
    // The gravity field turns with the Earth, so the position goes to Earth-fixed axes and the
    // acceleration comes back. No rotation terms are added, because only the axes change, not the
    // observer.
    RotateT(R, r, rf);
    m_acc_nonsphere(rf, af);
    Rotate(R, af, ai);
    for (int i = 0; i < 3; ++i) acc[i] += ai[i];
    double moon[3], sun[3];
    if (moon_window != 0) {
        for (int i = 0; i < 3; ++i) moon[i] = moon_pos[i];
    } else {
        BodyInFrame(false, jd, leap, moon);
    }
    if (sun_window != 0) {
        for (int i = 0; i < 3; ++i) sun[i] = sun_pos[i];
    } else {
        BodyInFrame(true, jd, leap, sun);
    }
    AddThirdBody(r, moon, kMuMoon, acc);
    AddThirdBody(r, sun, kMuSun, acc);
    // Any other class is integrated without radiation pressure.
    if (sv_class >= 1 && sv_class <= 3) AddRadiationPressure(r, sun, sv_class, acc);
    derivative[0] = state[3];
    derivative[1] = state[4];
    derivative[2] = state[5];
    derivative[3] = acc[0];
    derivative[4] = acc[1];
    derivative[5] = acc[2];
}

int m_refp60_rkf78_esp(double t0, double t1, double h, double state[6], double leap,
                       int sv_class, double integ[ESP_INTEG_COUNT]) {
    if (!std::isfinite(t0) || !std::isfinite(t1) || !std::isfinite(h) || !Finite6(state))
        return ESP_ORBIT_NOT_FINITE;
    if (t1 == t0) return ESP_ORBIT_OK;
    // The caches are renewed once, before the first step, so with non-zero windows the bodies
    // stand still during the whole call. Long intervals therefore need several calls.
    UpdateCache(t0, t1, leap, integ + ESP_INTEG_SUN_WINDOW, true);
    UpdateCache(t0, t1, leap, integ + ESP_INTEG_MOON_WINDOW, false);
    const double sun_w = integ[ESP_INTEG_SUN_WINDOW], moon_w = integ[ESP_INTEG_MOON_WINDOW];
    const double* sun = integ + ESP_INTEG_SUN_POS;
    const double* moon = integ + ESP_INTEG_MOON_POS;
    // The caller's sign of h is ignored; the direction follows from t0 and t1.
    h = std::fabs(h) * ((t1 > t0) ? 1.0 : -1.0);
    double t = t0;
    for (int steps = 0;; ++steps) {
        // Near 1.2e9 s neighbouring doubles are about 2.4e-7 s apart, so at such times this test
        // amounts to equality. Shortening the last step to t1 - t below is what lets t reach it.
        if (std::fabs(t - t1) < 1e-8) return ESP_ORBIT_OK;
        // Rejected trials count as well, which ends a call whose step keeps shrinking.
        if (steps >= ESP_RKF78_MAX_STEPS || h == 0.0) return ESP_ORBIT_STEP_LIMIT;
        if (m_volatile_running()) return ESP_ORBIT_ABORTED;
        // Start of the trial, kept so that a rejected step can be undone.
        double ts = t, ys[6];
        for (int i = 0; i < 6; ++i) ys[i] = state[i];
        if (std::fabs(t1 - t) < std::fabs(h)) h = t1 - t;
        double k[13][6];
        for (int s = 0; s < 13; ++s) {
            double y[6];
            for (int i = 0; i < 6; ++i) {
                double acc = 0;
                for (int j = 0; j < s; ++j) acc += kA78[s][j] * k[j][i];
                y[i] = ys[i] + h * acc;
            }
            m_acc_total(ts + kC78[s] * h, y, leap, sv_class, sun_w, moon_w, sun, moon, k[s]);
        }
        // The floor keeps pow away from 0 and limits growth: the eighth root of 1e8 is 10, so h
        // grows at most 8 times per step.
        double E = 1e-8;
        for (int i = 0; i < 6; ++i) {
            double acc = 0;
            for (int s = 0; s < 13; ++s) acc += kB78[s] * k[s][i];
            state[i] = ys[i] + h * acc;
            // Error relative to the tolerance. A coordinate of 20000 km may err by about 2e-4 km,
            // a speed of 3 km/s by 4e-8 km/s; the absolute part keeps values near 0 from dividing
            // by 0.
            double err = std::fabs((k[0][i] + k[10][i] - k[11][i] - k[12][i]) * 41.0 / 840.0 * h) /
                         (1e-8 * std::fabs(state[i]) + 1e-8);
            if (err > E) E = err;
        }
        // Must use h before it is rescaled two lines on, since the state was advanced by the old
        // step.
        t = ts + h;
        if (!Finite6(state) || !std::isfinite(E)) return ESP_ORBIT_NOT_FINITE;
        // Applies to accepted and rejected steps alike. An error of 256 times the tolerance gives
        // a factor of 0.8 / 2 = 0.4.
        h = 0.8 * h * std::pow(E, -1.0 / 8.0);
        if (E > 1.0) {
            t = ts;
            for (int i = 0; i < 6; ++i) state[i] = ys[i];
        }
    }
}

int m_refp648_orbit_propagate_step(double tow, double week, const double position[3],
                                   const double velocity[3], double step, double leap,
                                   int sv_class, double integ[ESP_INTEG_COUNT],
                                   double new_position[3], double new_velocity[3]) {
    double t = week * 604800.0 + tow;
    // The input is copied first, so the new arrays may be the same as the old. They are written
    // even on failure, so rc must be checked before they are used.
    double y[6] = {position[0], position[1], position[2], velocity[0], velocity[1], velocity[2]};
    int rc = m_refp60_rkf78_esp(t, t + step, step, y, leap, sv_class, integ);
    for (int i = 0; i < 3; ++i) {
        new_position[i] = y[i];
        new_velocity[i] = y[3 + i];
    }
    return rc;
}

// Only the pointer is stored, so the flag must outlive its registration. The pointer itself is not
// atomic and must not be changed while an integration is polling it.
void ESP_Kavex_init(const std::atomic<int16_t>* run_flag) { g_esp_run_flag = run_flag; }

int m_volatile_running(void) {
    // Despite the name, 1 is the signal to stop: the integrator polls this before each trial step
    // and returns ESP_ORBIT_ABORTED. Without a registered flag it runs to the end.
    return (g_esp_run_flag != nullptr && g_esp_run_flag->load(std::memory_order_acquire) != 0)
               ? 1
               : 0;
}
