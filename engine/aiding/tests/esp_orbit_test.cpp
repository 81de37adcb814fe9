// Orbit mathematics of self-prediction: broadcast orbit against the
// IS-GPS-200 algorithm on real ephemerides, sidereal angle, Sun and Moon
// against ERFA values, gravity against the gradient of the potential,
// radiation pressure and shadow, the integrator against a small-step RK4.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "esp_fit.h"
#include "esp_orbit.h"
#include "esp_orbit_fixture.h"

namespace {
using esptest::Dist;
using esptest::Len;

const double kPi = 3.141592653589793;

// Week and tow of a Julian date with leap 0.
void WeekTowOfJd(double jd, double* week, double* tow) {
    double days = jd - 2444244.5;
    *week = std::floor(days / 7.0);
    *tow = (days - 7.0 * *week) * 86400.0;
}

TEST(EspOrbit, BroadcastOrbitMatchesIsGps200OnRealEphemerides) {
    auto eph = esptest::ReadNav("brdc1820.10n");
    ASSERT_GT(eph.size(), 300u);
    double worst_p = 0, worst_v = 0;
    for (const auto& e : eph) {
        double p[ESP_PAR_COUNT];
        esptest::Params(e, p);
        for (double dt : {-7200.0, -1800.0, 0.0, 3600.0, 7200.0}) {
            double tow = e.toe + dt, week = e.week;
            double r[3], v[3], ref[3], a[3], b[3], unused[3];
            m_svpe(p, tow, week, 2, r, v);
            vr_gnss::EphSatPosVel(e, tow, ref, unused);
            worst_p = std::fmax(worst_p, Dist(r, ref));
            // Reference velocity over +-0.5 s: the helper's own (+-1 ms)
            // carries about 1e-4 m/s of rounding.
            vr_gnss::EphSatPosVel(e, tow + 0.5, a, unused);
            vr_gnss::EphSatPosVel(e, tow - 0.5, b, unused);
            double dv[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
            worst_v = std::fmax(worst_v, Dist(v, dv));
            double r1[3], v1[3] = {7, 7, 7};
            m_svpe(p, tow, week, 1, r1, v1);  // mode 1: position only
            EXPECT_EQ(Dist(r1, r), 0.0);
            EXPECT_EQ(v1[0], 7.0);
        }
    }
    RecordProperty("position_m", std::to_string(worst_p));
    RecordProperty("velocity_m_s", std::to_string(worst_v));
    EXPECT_LT(worst_p, 1e-3) << "m";
    EXPECT_LT(worst_v, 1e-4) << "m/s";
}

TEST(EspOrbit, KeplerIterationStopsAfterElevenSteps) {
    // e = 0.99 near perigee converges slowly: the result is the eleventh
    // fixed-point iterate, not the solution.
    double p[ESP_PAR_COUNT] = {0};
    p[ESP_PAR_SQRTA] = 5153.7;
    p[ESP_PAR_E] = 0.99;
    p[ESP_PAR_M0] = 0.05;
    p[ESP_PAR_WEEK] = 1590;
    double r[3], v[3];
    m_svpe(p, 0.0, 1590, 2, r, v);
    double E = 0.05;
    for (int i = 0; i < 11; ++i) E = 0.05 + 0.99 * std::sin(E);
    double A = 5153.7 * 5153.7;
    double nu = std::atan2(std::sqrt(1 - 0.99 * 0.99) * std::sin(E), std::cos(E) - 0.99);
    double rad = A * (1 - 0.99 * std::cos(E));
    EXPECT_NEAR(Len(r), rad, 1e-6 * rad);
    // Argument of latitude nu (omega 0, inclination 0): position angle in
    // the orbital plane after the node rotation -we * toe (toe 0).
    EXPECT_NEAR(std::atan2(r[1], r[0]), nu, 1e-9);
}

struct JdGolden {
    double jd, gmst;
    double sun[3], moon[3];
};
// ERFA (python3-erfa 2.0): gmst82(jd, 0); epv00 geocentric Sun with
// aberration; moon98; both rotated by pnm80 to the true equator of date; km.
const JdGolden kGolden[] = {
    {2451545.000000, 4.894961212823, {26474644.496, -132763124.089, -57554776.178},
     {-291624.027, -266699.303, -76083.741}},
    {2455378.800000, 0.475349069019, {-24747058.700, 137678065.130, 59688523.388},
     {359865.438, -179987.991, -46347.641}},
    {2458850.210000, 6.220730978392, {27392882.813, -132600447.490, -57481246.833},
     {401064.243, -20586.519, -48371.208}},
    {2469807.623000, 2.535037974363, {27748985.824, -132552796.120, -57446419.996},
     {355030.807, 112025.230, 72177.178}},
};

double AngleArcsec(const double* a, const double* b) {
    double c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    return std::atan2(Len(c), d) * 206264.806;
}

TEST(EspOrbit, SiderealAngleSunAndMoonAgainstErfaValues) {
    for (const auto& g : kGolden) {
        double week, tow, R[9], theta, jd;
        WeekTowOfJd(g.jd, &week, &tow);
        m_gps_to_sidereal(week, tow, 0.0, R, &theta, &jd);
        EXPECT_NEAR(jd, g.jd, 1e-8);
        EXPECT_NEAR(theta, g.gmst, 2e-9);
        // R turns Earth-fixed x into (cos, sin, 0) of the angle.
        EXPECT_NEAR(R[0], std::cos(g.gmst), 1e-9);
        EXPECT_NEAR(R[1], std::sin(g.gmst), 1e-9);
        EXPECT_NEAR(R[3], -std::sin(g.gmst), 1e-9);
        EXPECT_EQ(R[8], 1.0);
        double s[3], m[3];
        m_sun_pos(g.jd, s);
        m_moon_simple(g.jd, m);
        EXPECT_LT(AngleArcsec(s, g.sun), 3.0);
        EXPECT_NEAR(Len(s), Len(g.sun), 1000.0);
        EXPECT_LT(AngleArcsec(m, g.moon), 60.0);
        EXPECT_NEAR(Len(m), Len(g.moon), 40.0);
    }
}

TEST(EspOrbit, LeapSecondsAreAddedToGpsTime) {
    double R[9], t0, t1, jd0, jd1;
    m_gps_to_sidereal(1590, 345600, 0, R, &t0, &jd0);
    m_gps_to_sidereal(1590, 345615, 0, R, &t1, &jd1);
    double ta, jda;
    m_gps_to_sidereal(1590, 345600, 15, R, &ta, &jda);
    EXPECT_DOUBLE_EQ(jda, jd1);
    EXPECT_NEAR(ta, t1, 1e-12);
    EXPECT_GT(jda, jd0);
}

// Non-spherical potential written with the standard library's associated
// Legendre functions (no Condon-Shortley phase), coefficients of the model.
const double kC[7][7] = {
    {0}, {0},
    {-0.001082626683553, -2.414000000001e-10, 1.574460374564e-06},
    {2.532656485332e-06, 2.192638529169e-06, 3.089892068805e-07, 1.005487780644e-07},
    {1.619621591367e-06, -5.087993604038e-07, 7.841758598438e-08, 5.920994026291e-08,
     -3.984074117663e-09},
    {2.272960828687e-07, -5.318030150076e-08, 1.055871683909e-07, -1.493006374923e-08,
     -2.299300290127e-09, 4.308224620518e-10},
    {-5.406812391071e-07, -5.98656698653e-08, 5.992912385436e-09, 1.185420726513e-09,
     -3.263617780523e-10, -2.155941069119e-10, 2.25434970831e-12}};
const double kS[7][7] = {
    {0}, {0},
    {0, 1.5431e-09, -9.03803807e-07},
    {0, 2.6842489e-07, -2.11437612e-07, 1.97222559e-07},
    {0, -4.49144873e-07, 1.48177868e-07, -1.20077668e-08, 6.52571425e-09},
    {0, -8.08586948e-08, -5.23291936e-08, -7.09734237e-09, 3.86712336e-10, -1.64818263e-09},
    {0, 2.06841175e-08, -4.64930357e-08, 1.87163685e-10, -1.78450285e-09, -4.32981337e-10,
     -5.52609366e-11}};

double Potential(const double r[3]) {
    double rr = Len(r), sphi = r[2] / rr, lam = std::atan2(r[1], r[0]);
    double u = 0;
    for (unsigned n = 2; n <= 6; ++n)
        for (unsigned m = 0; m <= n; ++m)
            u += std::pow(6378.137 / rr, n) * std::assoc_legendre(n, m, sphi) *
                 (kC[n][m] * std::cos(m * lam) + kS[n][m] * std::sin(m * lam));
    return 398600.4418 / rr * u;
}

TEST(EspOrbit, NonSphericalGravityIsTheGradientOfThePotential) {
    const double pts[][3] = {{26560, 0, 0},      {-12000, 20000, 11000}, {3000, -4000, 26000},
                             {7000, 1000, -200}, {-15000, -15000, -15000}};
    for (const auto& r : pts) {
        double a[3];
        m_acc_nonsphere(r, a);
        for (int i = 0; i < 3; ++i) {
            double hp[3] = {r[0], r[1], r[2]}, hm[3] = {r[0], r[1], r[2]};
            hp[i] += 1e-3;
            hm[i] -= 1e-3;
            double g = (Potential(hp) - Potential(hm)) / 2e-3;
            EXPECT_NEAR(a[i], g, 1e-6 * Len(a) + 1e-16) << i;
        }
    }
}

// Sun far on +x; satellite at the angle B between the Earth direction and
// the Sun direction seen from the satellite.
TEST(EspOrbit, RadiationPressureByClassAndAngle) {
    const double sun[3] = {1.496e8, 0, 0}, moon[3] = {384400, 0, 0};
    const double r0 = 26560.0;
    for (double Bdeg : {60.0, 90.0, 135.0, 180.0}) {
        // Satellite position so that angle(-r, s - r) = B (Sun distance finite:
        // solve with the far-Sun direction and check B from the vectors).
        double phi = kPi - Bdeg * kPi / 180.0;  // angle between r and +x
        double r[3] = {r0 * std::cos(phi), r0 * std::sin(phi), 0};
        double state[6] = {r[0], r[1], r[2], 0, 0, 0};
        double d0[6];
        m_acc_total(1e9, state, 0, 0, 1, 1, sun, moon, d0);
        double ez[3] = {-r[0] / r0, -r[1] / r0, 0};
        double sr[3] = {sun[0] - r[0], sun[1] - r[1], sun[2] - r[2]};
        double dn = Len(sr);
        double u[3] = {sr[0] / dn, sr[1] / dn, sr[2] / dn};
        double B = std::acos(ez[0] * u[0] + ez[1] * u[1]);
        // x axis: component of u across ez (length sin B).
        double c = std::cos(B);
        double xa[3] = {u[0] - c * ez[0], u[1] - c * ez[1], 0};
        double scale = (149597870.66 / dn) * (149597870.66 / dn) * 2e-8;
        struct {
            int cls;
            double X, Z, M;
        } models[] = {
            {0, 0, 0, 1},
            {4, 0, 0, 1},
            {1, -8.96 * std::sin(B) + 0.16 * std::sin(3 * B) + 0.10 * std::sin(5 * B) -
                    0.07 * std::sin(7 * B),
             -8.43 * std::cos(B), 1817},
            {2, -11.0 * std::sin(B) - 0.2 * std::sin(3 * B) + 0.2 * std::sin(5 * B),
             -11.3 * std::cos(B) + 0.1 * std::cos(3 * B) + 0.2 * std::cos(5 * B), 2032},
            {3, -11.0 * std::sin(B) - 0.2 * std::sin(3 * B) + 0.2 * std::sin(5 * B),
             -11.3 * std::cos(B) + 0.1 * std::cos(3 * B) + 0.2 * std::cos(5 * B), 2032},
        };
        for (const auto& m : models) {
            double d[6];
            m_acc_total(1e9, state, 0, m.cls, 1, 1, sun, moon, d);
            for (int i = 0; i < 3; ++i) {
                double want = scale / m.M * (m.X * xa[i] + m.Z * ez[i]);
                EXPECT_NEAR(d[3 + i] - d0[3 + i], want, 1e-15) << "B " << Bdeg << " class " << m.cls;
            }
        }
    }
}

TEST(EspOrbit, EarthShadowRemovesRadiationPressure) {
    const double sun[3] = {1.496e8, 0, 0}, moon[3] = {384400, 0, 0};
    struct {
        double y;
        bool lit;
    } cases[] = {{0, false}, {6000, false}, {7000, true}};
    for (const auto& c : cases) {
        for (double x : {-26560.0, 26560.0}) {
            double st[6] = {x, c.y, 0, 0, 0, 0}, d0[6], d1[6];
            m_acc_total(1e9, st, 0, 0, 1, 1, sun, moon, d0);
            m_acc_total(1e9, st, 0, 1, 1, 1, sun, moon, d1);
            bool has = Dist(d0 + 3, d1 + 3) > 0;
            EXPECT_EQ(has, x > 0 || c.lit) << x << " " << c.y;
        }
    }
}

// Reference: classical RK4 with a 10 s step on the same force model with
// the Sun and Moon evaluated at every stage.
void Rk4(double t, double dt_total, double y[6], int cls, double leap) {
    const double h = 10.0;
    const double z[3] = {0, 0, 0};
    int n = static_cast<int>(std::lround(std::fabs(dt_total) / h));
    double hs = dt_total / n;
    for (int s = 0; s < n; ++s) {
        double k1[6], k2[6], k3[6], k4[6], yt[6];
        m_acc_total(t, y, leap, cls, 0, 0, z, z, k1);
        for (int i = 0; i < 6; ++i) yt[i] = y[i] + hs / 2 * k1[i];
        m_acc_total(t + hs / 2, yt, leap, cls, 0, 0, z, z, k2);
        for (int i = 0; i < 6; ++i) yt[i] = y[i] + hs / 2 * k2[i];
        m_acc_total(t + hs / 2, yt, leap, cls, 0, 0, z, z, k3);
        for (int i = 0; i < 6; ++i) yt[i] = y[i] + hs * k3[i];
        m_acc_total(t + hs, yt, leap, cls, 0, 0, z, z, k4);
        for (int i = 0; i < 6; ++i) y[i] += hs / 6 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
        t += hs;
    }
}

TEST(EspOrbit, PropagationOfADayAgreesWithSmallStepReference) {
    auto eph = esptest::ReadNav("brdc1820.10n");
    ASSERT_FALSE(eph.empty());
    bool done[2] = {false, false};
    for (const auto& e : eph) {
        if (e.prn != 5 && e.prn != 24) continue;
        if (done[e.prn == 24]) continue;
        done[e.prn == 24] = true;
        double p[ESP_PAR_COUNT];
        esptest::Params(e, p);
        double tow[1] = {e.toe}, week[1] = {e.week}, pos[1][3], vel[1][3];
        m_cal_orb(p, tow, week, 15, 1, pos, vel);
        int cls = (e.prn == 5) ? 1 : 3;
        double t = e.week * 604800.0 + e.toe;
        double y[6] = {pos[0][0], pos[0][1], pos[0][2], vel[0][0], vel[0][1], vel[0][2]};
        double ref[6];
        for (int i = 0; i < 6; ++i) ref[i] = y[i];
        double integ[ESP_INTEG_COUNT] = {0};
        double np[3], nv[3];
        // 96 steps of 896 s (the prediction's step), Sun and Moon at every stage.
        for (int k = 0; k < 96; ++k) {
            double w = std::floor(t / 604800.0);
            ASSERT_EQ(ESP_ORBIT_OK, m_refp648_orbit_propagate_step(t - w * 604800.0, w, y, y + 3,
                                                                   896.0, 15, cls, integ, np, nv));
            for (int i = 0; i < 3; ++i) {
                y[i] = np[i];
                y[3 + i] = nv[i];
            }
            t += 896.0;
        }
        Rk4(e.week * 604800.0 + e.toe, 96 * 896.0, ref, cls, 15);
        double dp = Dist(y, ref) * 1e6;  // mm
        EXPECT_LT(dp, 20.0) << "prn " << e.prn << " mm";
        RecordProperty(("prn" + std::to_string(e.prn) + "_mm").c_str(), std::to_string(dp));
    }
    EXPECT_TRUE(done[0] && done[1]);
}

TEST(EspOrbit, IntegratorEdgeCases) {
    double y0[6] = {26560, 0, 0, 0, 3.87, 0.3}, y[6];
    double integ[ESP_INTEG_COUNT] = {7168, 0, 0, 0, 0, 1792, 0, 0, 0, 0};
    // Empty interval: unchanged.
    for (int i = 0; i < 6; ++i) y[i] = y0[i];
    EXPECT_EQ(ESP_ORBIT_OK, m_refp60_rkf78_esp(1e9, 1e9, 896, y, 15, 1, integ));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(y[i], y0[i]);
    // Forward and back returns to the start; backward window time before t0.
    double fit[ESP_INTEG_COUNT] = {-7200, 0, 0, 0, 0, -1800, 0, 0, 0, 0};
    EXPECT_EQ(ESP_ORBIT_OK, m_refp60_rkf78_esp(1e9, 1e9 - 900, 900, y, 15, 1, fit));
    EXPECT_DOUBLE_EQ(fit[ESP_INTEG_SUN_TIME], 1e9 - 3600);
    EXPECT_DOUBLE_EQ(fit[ESP_INTEG_MOON_TIME], 1e9 - 900);
    EXPECT_LT(y[0], 26560.0);  // the satellite moved along its path
    EXPECT_EQ(ESP_ORBIT_OK, m_refp60_rkf78_esp(1e9 - 900, 1e9, 900, y, 15, 1, fit));
    EXPECT_LT(Dist(y, y0) * 1e6, 1.0);
    // Non-finite input and a fall through the Earth end with a failure.
    double bad[6] = {NAN, 0, 0, 0, 0, 0};
    EXPECT_EQ(ESP_ORBIT_NOT_FINITE, m_refp60_rkf78_esp(1e9, 1e9 + 896, 896, bad, 15, 1, integ));
    EXPECT_EQ(ESP_ORBIT_NOT_FINITE, m_refp60_rkf78_esp(1e9, NAN, 896, y, 15, 1, integ));
    double fall[6] = {1, 0, 0, 0, 0, 0};
    int rc = m_refp60_rkf78_esp(1e9, 1e9 + 896, 896, fall, 15, 1, integ);
    EXPECT_TRUE(rc == ESP_ORBIT_STEP_LIMIT || rc == ESP_ORBIT_NOT_FINITE) << rc;
}

TEST(EspOrbit, RunFlagAbortsTheIntegrator) {
    std::atomic<int16_t> run{0};
    ESP_Kavex_init(&run);
    EXPECT_EQ(0, m_volatile_running());
    double y[6] = {26560, 0, 0, 0, 3.87, 0.3};
    double integ[ESP_INTEG_COUNT] = {7168, 0, 0, 0, 0, 1792, 0, 0, 0, 0};
    EXPECT_EQ(ESP_ORBIT_OK, m_refp60_rkf78_esp(1e9, 1e9 + 896, 896, y, 15, 1, integ));
    run.store(-1);
    EXPECT_EQ(1, m_volatile_running());
    EXPECT_EQ(ESP_ORBIT_ABORTED, m_refp60_rkf78_esp(1e9, 1e9 + 896, 896, y, 15, 1, integ));
    ESP_Kavex_init(nullptr);
    EXPECT_EQ(0, m_volatile_running());
}

TEST(EspOrbit, InertialVelocityIsTheRateOfTheInertialPosition) {
    auto eph = esptest::ReadNav("brdc1820.10n");
    ASSERT_FALSE(eph.empty());
    double p[ESP_PAR_COUNT];
    esptest::Params(eph[0], p);
    // Fourth-order central difference over +-120 s (the frame angle of a
    // Julian date carries about 1e-9 rad of rounding, so short differences
    // are noisy).
    const double h = 60.0, t = eph[0].toe;
    double tow[5] = {t - 2 * h, t - h, t, t + h, t + 2 * h};
    double week[5];
    for (double& w : week) w = eph[0].week;
    double pos[5][3], vel[5][3];
    m_cal_orb(p, tow, week, 15, 5, pos, vel);
    for (int i = 0; i < 3; ++i) {
        double d = (-pos[4][i] + 8 * pos[3][i] - 8 * pos[1][i] + pos[0][i]) / (12 * h);
        EXPECT_NEAR(vel[2][i], d, 1e-5);
    }
    EXPECT_NEAR(Len(pos[2]), 26560, 300);
}

// The Earth's rate that turns velocities between the Earth-fixed frame and
// the frame is the rate of the frame's own angle (from its values a day
// before and after): velocities are then the time derivatives of the
// positions in the frame. Read back from the conversions' outputs: the
// velocity added by the turn, (R' v_frame - v_earth-fixed), over the
// frame's z axis crossed with the position.
TEST(EspOrbit, EarthRateOfTheVelocitiesIsTheRateOfTheFrameAngle) {
    auto eph = esptest::ReadNav("brdc1820.10n");
    ASSERT_FALSE(eph.empty());
    const double leap = 15;
    auto angle_rate = [&](double week, double tow) {
        double R[9], a, b, jd;
        m_gps_to_sidereal(week, tow - 86400.0, leap, R, &a, &jd);
        m_gps_to_sidereal(week, tow + 86400.0, leap, R, &b, &jd);
        double turn = std::fmod(b - a + 4 * kPi, 2 * kPi);   // two days: two turns and a bit
        return (turn + 4 * kPi) / 172800.0;
    };
    // Earth rate in the conversion of an Earth-fixed state (m, m/s) into the
    // frame velocity vi (km/s) at (week, tow).
    auto used_rate = [&](double week, double tow, const double r[3], const double v[3], const double vi[3]) {
        double R[9], th, jd;
        m_gps_to_sidereal(week, tow, leap, R, &th, &jd);
        double d[3], z[3] = {R[2], R[5], R[8]}, c[3];
        for (int i = 0; i < 3; ++i) d[i] = (R[3 * i] * vi[0] + R[3 * i + 1] * vi[1] + R[3 * i + 2] * vi[2]) * 1000.0 - v[i];
        const double zn = Len(z);
        for (int i = 0; i < 3; ++i) z[i] /= zn;
        c[0] = z[1] * r[2] - z[2] * r[1];
        c[1] = z[2] * r[0] - z[0] * r[2];
        c[2] = z[0] * r[1] - z[1] * r[0];
        return (d[0] * c[0] + d[1] * c[1] + d[2] * c[2]) / (Len(c) * Len(c));
    };
    struct Case {
        const char* what;
        size_t eph;
        double week_shift;   // weeks added to the ephemeris (a later epoch)
        bool fit;            // the fit's Earth-fixed outputs instead of m_cal_orb
    } cases[] = {
        {"2010, broadcast orbit", 0, 0, false},
        {"2010, another satellite", 7, 0, false},
        {"2026, broadcast orbit", 0, 809, false},
        {"2010, fitted velocity", 3, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LT(c.eph, eph.size());
        vr_gnss::RinexEph e = eph[c.eph];
        e.week += c.week_shift;
        double p[ESP_PAR_COUNT];
        esptest::Params(e, p);
        double week = e.week, tow = e.toe + 1000.0, r[3], v[3], vi[3];
        if (!c.fit) {
            double pos[1][3], vel[1][3];
            m_cal_orb(p, &tow, &week, leap, 1, pos, vel);
            m_svpe(p, tow, week, 2, r, v);
            for (int i = 0; i < 3; ++i) vi[i] = vel[0][i];
        } else {
            double pos[3], t, w, integ[ESP_INTEG_COUNT];
            ASSERT_GE(m_cal_vel(900, p, leap, 2, -7200, 0, -1800, 0, pos, vi, r, v, &t, &w, integ), 0);
            ASSERT_LT(t, 604800.0);
            week = w;
            tow = t;
        }
        // The two differ by 7.09e-12 rad/s (0.19 mm/s at GPS radius).
        EXPECT_NEAR(used_rate(week, tow, r, v, vi), angle_rate(week, tow), 1e-13);
        EXPECT_NEAR(angle_rate(week, tow), 7.2921158e-5, 1e-12);
    }
}

}  // namespace
