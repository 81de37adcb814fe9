// Error model, vector helpers and the element conversion of self-prediction.
#include <gtest/gtest.h>

#include <cmath>

#include "esp_orbit.h"
#include "esp_util.h"

namespace {
const double kPi = 3.141592653589793;
const double kMu = 398600.4418;

struct Figures {
    unsigned f1, f2, f3, f4;
};

Figures Unpack(uint32_t w) {
    return {w & 0x3Fu, (w >> 6) & 0x1FFu, (w >> 15) & 0x3FFu, (w >> 25) & 0x3Fu};
}

TEST(EspUtil, ErrorWordByAge) {
    struct {
        double age;
        Figures want;
    } cases[] = {
        {0, {0, 0, 0, 0}},
        {3600, {1, 7, 11, 0}},         // 0.5 rounds away from zero
        {7200, {1, 14, 22, 0}},
        {10800, {2, 25, 35, 0}},       // 1.5, 24.5, 34.5, 0
        {259200, {8, 54, 107, 9}},     // last table values
        {273600, {9, 62, 118, 10}},    // 8.67, 61.8, 118.1, 9.9 beyond the table
        {1100000, {47, 508, 756, 62}}, // 46.9, 508.1, 755.8, 61.5
    };
    for (const auto& c : cases) {
        uint32_t w = m_get_sv_error(c.age);
        Figures f = Unpack(w);
        EXPECT_EQ(f.f1, c.want.f1) << c.age;
        EXPECT_EQ(f.f2, c.want.f2) << c.age;
        EXPECT_EQ(f.f3, c.want.f3) << c.age;
        EXPECT_EQ(f.f4, c.want.f4) << c.age;
        EXPECT_EQ(w >> 31, 0u);
    }
    // A figure beyond its field gives all ones: F2 passes 511 first.
    EXPECT_EQ(m_get_sv_error(1110000), 0xFFFFFFFFu);
    EXPECT_EQ(m_get_sv_error(20 * 86400.0), 0xFFFFFFFFu);
    EXPECT_EQ(m_get_sv_error(1e300), 0xFFFFFFFFu);
    EXPECT_EQ(m_get_sv_error(NAN), 0xFFFFFFFFu);
}

TEST(EspUtil, AngleAndVectorHelpers) {
    EXPECT_DOUBLE_EQ(ESP_atan3(-1, 0), 1.5 * kPi);
    EXPECT_DOUBLE_EQ(ESP_atan3(1, 1), kPi / 4);
    EXPECT_NEAR(ESP_modulo2pi(-0.5), 2 * kPi - 0.5, 1e-15);
    EXPECT_NEAR(ESP_modulo2pi(7.0), 7.0 - 2 * kPi, 1e-15);
    EXPECT_NEAR(ESP_rad2semicircle(1.5 * kPi), -0.5, 1e-15);
    EXPECT_NEAR(ESP_rad2semicircle(-1.5 * kPi), 0.5, 1e-15);
    EXPECT_NEAR(ESP_rad2semicircle(0.25 * kPi), 0.25, 1e-15);
    EXPECT_NEAR(ESP_rad2semicircle(4.5 * kPi), 0.5, 1e-14);
    // Mean anomaly of a true anomaly against Kepler's equation.
    for (double e : {0.0, 0.01, 0.3}) {
        for (double E : {0.3, 2.0, 4.0}) {
            double nu = std::atan2(std::sqrt(1 - e * e) * std::sin(E), std::cos(E) - e);
            double M = E - e * std::sin(E);
            double got = ESP_nu2M(nu, e);
            EXPECT_NEAR(std::remainder(got - M, 2 * kPi), 0.0, 1e-12) << e << " " << E;
        }
    }
    double a[3] = {1, 2, 3}, b[3] = {-2, 0.5, 4}, c[3], u[3];
    EXPECT_DOUBLE_EQ(ESP_dot3(a, b), 11.0);
    ESP_cross3(a, b, c);
    EXPECT_DOUBLE_EQ(c[0], 6.5);
    EXPECT_DOUBLE_EQ(c[1], -10.0);
    EXPECT_DOUBLE_EQ(c[2], 4.5);
    ESP_uvector3(a, u);
    EXPECT_NEAR(ESP_norm3(u), 1.0, 1e-15);
    double z[3] = {0, 0, 0};
    ESP_uvector3(z, u);
    for (double v : u) EXPECT_EQ(v, -2147483648.0);
    // A zero state gives meaningless elements, without faulting: all six
    // are written, none infinite, and the root of the semi-major axis is 0
    // (vis-viva: 1 / (2 / r - v^2 / mu) with r = 0 is 0).
    double el[6] = {7, 7, 7, 7, 7, 7};
    ESP_ECI2Orb(z, z, 0, 1590, 15, el);
    EXPECT_EQ(el[0], 0.0);
    for (int k = 1; k < 6; ++k) {
        EXPECT_NE(el[k], 7.0) << k;
        EXPECT_FALSE(std::isinf(el[k])) << k;
    }
    // The element conversion's sidereal angle is the frame's.
    double R[9], theta, jd;
    m_gps_to_sidereal(1590, 345678, 15, R, &theta, &jd);
    EXPECT_NEAR(ESP_gps2sidereal(1590, 345678, 15), theta, 1e-9);
}

// Inertial state (km, km/s) of Keplerian elements (rad), mu of the model.
void StateOf(double a, double e, double inc, double node, double argp, double nu, double r[3],
             double v[3]) {
    double p = a * (1 - e * e), rad = p / (1 + e * std::cos(nu)), k = std::sqrt(kMu / p);
    double pf[3] = {rad * std::cos(nu), rad * std::sin(nu), 0};
    double vf[3] = {-k * std::sin(nu), k * (e + std::cos(nu)), 0};
    double cO = std::cos(node), sO = std::sin(node), ci = std::cos(inc), si = std::sin(inc);
    double cw = std::cos(argp), sw = std::sin(argp);
    double m[3][2] = {{cO * cw - sO * sw * ci, -cO * sw - sO * cw * ci},
                      {sO * cw + cO * sw * ci, -sO * sw + cO * cw * ci},
                      {sw * si, cw * si}};
    for (int i = 0; i < 3; ++i) {
        r[i] = m[i][0] * pf[0] + m[i][1] * pf[1];
        v[i] = m[i][0] * vf[0] + m[i][1] * vf[1];
    }
}

double SemiDiff(double a, double b) { return std::remainder(a - b, 2.0); }

TEST(EspUtil, ElementsOfAnInertialState) {
    const int32_t tow = 345600, week = 1590, leap = 15;
    const double node0_of = -ESP_gps2sidereal(week, tow, leap) + tow * 7.2921151467e-5;
    struct {
        double a, e, inc, node, argp, nu;
        double want_argp, want_M;  // semicircles; NAN: from the input
    } cases[] = {
        {26560.0, 0.012, 0.96, 1.1, 0.7, 2.5, NAN, NAN},
        {26560.0, 0.25, 2.2, 5.9, 4.1, 0.2, NAN, NAN},
        {42164.0, 0.0, 0.3, 0.4, 0.0, 1.3, 0.0, 1.3 / kPi},  // circular: from the node
        {26560.0, 0.05, 0.0, 0.0, 0.9, 0.4, NAN, NAN},        // equatorial: node 0
    };
    for (const auto& c : cases) {
        double r[3], v[3], el[6];
        StateOf(c.a, c.e, c.inc, c.node, c.argp, c.nu, r, v);
        ESP_ECI2Orb(r, v, tow, week, leap, el);
        EXPECT_NEAR(el[0], std::sqrt(c.a * 1000), 1e-6);
        EXPECT_NEAR(el[1], c.e, 1e-10);
        EXPECT_NEAR(SemiDiff(el[2], c.inc / kPi), 0, 1e-10);
        double node = (c.inc > 1e-8) ? c.node : 0.0;
        double argp = (c.inc > 1e-8) ? c.argp : c.argp + c.node;
        EXPECT_NEAR(SemiDiff(el[4], (node + node0_of) / kPi), 0, 1e-10);
        double want_w = std::isnan(c.want_argp) ? argp / kPi : c.want_argp;
        // Kepler's equation through the eccentric anomaly, not ESP_nu2M.
        double E = std::atan2(std::sqrt(1 - c.e * c.e) * std::sin(c.nu), c.e + std::cos(c.nu));
        double want_M = std::isnan(c.want_M) ? (E - c.e * std::sin(E)) / kPi : c.want_M;
        EXPECT_NEAR(SemiDiff(el[3], want_w), 0, 1e-9) << c.e;
        EXPECT_NEAR(SemiDiff(el[5], want_M), 0, 1e-9) << c.e;
    }
}

TEST(EspUtil, ElementsRoundTripThroughTheBroadcastOrbit) {
    // Elements -> broadcast orbit at toe -> inertial state -> elements. The
    // broadcast orbit's mu (3.986005e14) differs from the model's by 1.1e-7
    // relative, which moves sqrt A by about 3e-4 and e by about 1e-7.
    const double sets[][6] = {{5153.65, 0.0123, 0.31, 0.27, -0.62, 0.71},
                              {5153.70, 0.0041, 0.30, -0.83, 0.44, -0.12}};
    for (const auto& s : sets) {
        double p[ESP_PAR_COUNT] = {0};
        p[ESP_PAR_SQRTA] = s[0];
        p[ESP_PAR_E] = s[1];
        p[ESP_PAR_I0] = s[2] * kPi;
        p[ESP_PAR_W] = s[3] * kPi;
        p[ESP_PAR_OMEGA0] = s[4] * kPi;
        p[ESP_PAR_M0] = s[5] * kPi;
        p[ESP_PAR_TOE] = 345600;
        p[ESP_PAR_WEEK] = 1590;
        double tow[1] = {345600}, week[1] = {1590}, pos[1][3], vel[1][3], el[6];
        m_cal_orb(p, tow, week, 15, 1, pos, vel);
        m_inertial_about_z(1590, 345600, 15, pos[0], vel[0]);
        ESP_ECI2Orb(pos[0], vel[0], 345600, 1590, 15, el);
        EXPECT_NEAR(el[0], s[0], 1e-3);
        EXPECT_NEAR(el[1], s[1], 1e-6);
        EXPECT_NEAR(SemiDiff(el[2], s[2]), 0, 1e-9);
        EXPECT_NEAR(SemiDiff(el[4], s[4]), 0, 1e-9);
        EXPECT_NEAR(SemiDiff(el[3] + el[5], s[3] + s[5]), 0, 1e-7);
        EXPECT_NEAR(SemiDiff(el[3], s[3]), 0, 1e-4);
    }
}

}  // namespace
