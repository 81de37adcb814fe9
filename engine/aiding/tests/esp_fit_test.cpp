// Broadcast orbit fit of self-prediction: convergence on real ephemerides,
// recovery of a known velocity, stop codes, bounded damping and the small
// linear algebra.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "esp_fit.h"
#include "esp_orbit_fixture.h"

namespace {
using esptest::Dist;

double Dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The arc of m_cal_vel for a parameter vector (toe - 7200 .. toe + 7200).
void BroadcastArc(const double p[ESP_PAR_COUNT], int cls, ESP_FIT_ARC* arc, double x0[3]) {
    arc->n = 17;
    double tow[17], week[17], vel[17][3];
    for (int i = 0; i < 17; ++i) {
        double t = p[ESP_PAR_TOE] - 7200 + 900.0 * i;
        double c = std::floor(t / 604800.0);
        tow[i] = t - c * 604800.0;
        week[i] = p[ESP_PAR_WEEK] + c;
    }
    m_cal_orb(p, tow, week, 15, 17, arc->position, vel);
    arc->t_end = p[ESP_PAR_WEEK] * 604800.0 + p[ESP_PAR_TOE] + 7200;
    arc->dt = 900;
    arc->leap = 15;
    arc->sv_class = cls;
    arc->sun_window = -7200;
    arc->moon_window = -1800;
    for (int i = 0; i < 3; ++i) x0[i] = vel[16][i];
}

// Integrated positions at the arc epochs from the end state (pos, x).
void IntegrateBack(const ESP_FIT_ARC& arc, const double x[3], double out[17][3]) {
    double y[6] = {arc.position[16][0], arc.position[16][1], arc.position[16][2], x[0], x[1], x[2]};
    double integ[ESP_INTEG_COUNT] = {-7200, 0, 0, 0, 0, -1800, 0, 0, 0, 0};
    double t = arc.t_end;
    for (int i = 0; i < 3; ++i) out[16][i] = y[i];
    for (int m = 15; m >= 0; --m) {
        ASSERT_EQ(ESP_ORBIT_OK, m_refp60_rkf78_esp(t, t - 900, -900, y, 15, arc.sv_class, integ));
        t -= 900;
        for (int i = 0; i < 3; ++i) out[m][i] = y[i];
    }
}

TEST(EspFit, ConvergesOnRealEphemerides) {
    auto eph = esptest::ReadNav("brdc1820.10n");
    ASSERT_FALSE(eph.empty());
    int prns[] = {2, 13, 29}, classes[] = {1, 2, 3};
    for (int k = 0; k < 3; ++k) {
        const vr_gnss::RinexEph* e = nullptr;
        for (const auto& c : eph)
            if (c.prn == prns[k]) {
                e = &c;
                break;
            }
        ASSERT_NE(e, nullptr);
        double p[ESP_PAR_COUNT];
        esptest::Params(*e, p);
        ESP_FIT_ARC arc;
        double x0[3], x[3];
        BroadcastArc(p, classes[k], &arc, x0);
        ESP_FIT_INFO info;
        int stop = m_refp1_smarquardt_cv(&arc, x0, x, &info);
        EXPECT_TRUE(stop == ESP_FIT_GRADIENT || stop == ESP_FIT_STEP) << stop;
        EXPECT_GT(info.iterations, 0);
        EXPECT_LE(info.iterations, 100);
        // Radius residuals of the fitted orbit against the broadcast one.
        double f[17];
        ASSERT_EQ(0, m_refp72_predorbit_fit_delta(&arc, x, f));
        double f0[17];
        m_predorbit_fit_delta(&arc, x, f0);
        double rms = 0, rms0 = 0, start[17];
        m_refp72_predorbit_fit_delta(&arc, x0, start);
        for (int i = 0; i < 17; ++i) {
            EXPECT_EQ(f[i], f0[i]);
            rms += f[i] * f[i] / 17;
            rms0 += start[i] * start[i] / 17;
        }
        rms = std::sqrt(rms) * 1000;
        rms0 = std::sqrt(rms0) * 1000;
        EXPECT_LT(rms, 1.0) << "m, prn " << prns[k];
        EXPECT_LT(rms, rms0);
        // The whole fitted arc stays near the broadcast orbit.
        double back[17][3];
        IntegrateBack(arc, x, back);
        double worst = 0;
        for (int i = 0; i < 17; ++i) worst = std::fmax(worst, Dist(back[i], arc.position[i]) * 1000);
        // Radii leave the rotation of the velocity about the radius direction
        // nearly free: tens of metres across the track four hours back.
        EXPECT_LT(worst, 100.0) << "m, prn " << prns[k];
        RecordProperty(("prn" + std::to_string(prns[k])).c_str(),
                       "rms " + std::to_string(rms) + " m from " + std::to_string(rms0) +
                           ", worst 3-D " + std::to_string(worst) + " m, iterations " +
                           std::to_string(info.iterations));

        // m_cal_vel gives the same state, at toe + 7200 of the ephemeris week.
        double pos[3], vel[3], efp[3], efv[3], time, week, integ[ESP_INTEG_COUNT];
        int rc = m_cal_vel(900, p, 15, classes[k], -7200, 0, -1800, 0, pos, vel, efp, efv, &time,
                           &week, integ);
        EXPECT_EQ(rc, stop);
        EXPECT_EQ(time, e->toe + 7200);
        EXPECT_EQ(week, e->week);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(pos[i], arc.position[16][i]);
            EXPECT_EQ(vel[i], x[i]);
        }
        double r[3], v[3];
        m_svpe(p, e->toe + 7200, e->week, 2, r, v);
        EXPECT_LT(Dist(efp, r), 1e-9);
        EXPECT_LT(Dist(efv, v), 0.05);  // fitted against broadcast velocity, m/s
    }
}

TEST(EspFit, RecoversAKnownVelocity) {
    auto eph = esptest::ReadNav("brdc1820.10n");
    ASSERT_FALSE(eph.empty());
    double p[ESP_PAR_COUNT];
    esptest::Params(eph[3], p);
    ESP_FIT_ARC arc;
    double xt[3], x[3];
    BroadcastArc(p, 1, &arc, xt);
    // Radii of the force-model orbit of the end state (position, xt).
    double back[17][3];
    IntegrateBack(arc, xt, back);
    for (int i = 0; i < 17; ++i)
        for (int c = 0; c < 3; ++c) arc.position[i][c] = back[i][c];
    ESP_FIT_INFO info;
    // Already at the answer: gradient zero, no iteration.
    EXPECT_EQ(ESP_FIT_GRADIENT, m_refp1_smarquardt_cv(&arc, xt, x, &info));
    EXPECT_EQ(info.iterations, 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(x[i], xt[i]);
    // From 1 m/s off radially and along the track (a turn of the velocity
    // about the radius direction leaves the radii unchanged: not observable).
    const double* r = arc.position[16];
    double rl = esptest::Len(r), ur[3] = {r[0] / rl, r[1] / rl, r[2] / rl};
    double h[3] = {r[1] * xt[2] - r[2] * xt[1], r[2] * xt[0] - r[0] * xt[2], r[0] * xt[1] - r[1] * xt[0]};
    double hl = esptest::Len(h);
    for (double& c : h) c /= hl;
    double ua[3] = {h[1] * ur[2] - h[2] * ur[1], h[2] * ur[0] - h[0] * ur[2], h[0] * ur[1] - h[1] * ur[0]};
    double x0[3];
    for (int i = 0; i < 3; ++i) x0[i] = xt[i] + 1e-3 * ur[i] - 1e-3 * ua[i];
    int stop = m_refp1_smarquardt_cv(&arc, x0, x, &info);
    EXPECT_TRUE(stop == ESP_FIT_GRADIENT || stop == ESP_FIT_STEP) << stop;
    double d[3] = {x[0] - xt[0], x[1] - xt[1], x[2] - xt[2]};
    EXPECT_LT(std::fabs(Dot(d, ur)) * 1e6, 0.1) << "mm/s radial";
    EXPECT_LT(std::fabs(Dot(d, ua)) * 1e6, 0.1) << "mm/s along";
    double f[17], rms = 0;
    m_refp72_predorbit_fit_delta(&arc, x, f);
    for (double v : f) rms += v * v / 17;
    EXPECT_LT(std::sqrt(rms) * 1e6, 1.0) << "mm";
}

TEST(EspFit, ArcStartingInThePreviousWeek) {
    // toe 3600: the arc starts 3600 s before the week; the end epoch keeps
    // the previous week and a time of week beyond 604800.
    auto eph = esptest::ReadNav("brdc1820.10n");
    ASSERT_FALSE(eph.empty());
    double p[ESP_PAR_COUNT];
    esptest::Params(eph[0], p);
    p[ESP_PAR_TOE] = p[ESP_PAR_TOE2] = 3600;
    double pos[3], vel[3], efp[3], efv[3], time, week, integ[ESP_INTEG_COUNT];
    int rc = m_cal_vel(900, p, 15, 2, -7200, 0, -1800, 0, pos, vel, efp, efv, &time, &week, integ);
    EXPECT_TRUE(rc == ESP_FIT_GRADIENT || rc == ESP_FIT_STEP) << rc;
    EXPECT_EQ(time, 604800 - 3600 + 14400);
    EXPECT_EQ(week, p[ESP_PAR_WEEK] - 1);
    double tow[1] = {10800}, wk[1] = {p[ESP_PAR_WEEK]}, bp[1][3], bv[1][3];
    m_cal_orb(p, tow, wk, 15, 1, bp, bv);
    EXPECT_LT(Dist(pos, bp[0]), 1e-9);
    EXPECT_LT(Dist(vel, bv[0]) * 1e6, 50.0) << "mm/s";
}

TEST(EspFit, StopsWithoutIteratingWhenTheRunFlagIsSet) {
    auto eph = esptest::ReadNav("brdc1820.10n");
    ASSERT_FALSE(eph.empty());
    double p[ESP_PAR_COUNT];
    esptest::Params(eph[0], p);
    ESP_FIT_ARC arc;
    double x0[3], x[3];
    BroadcastArc(p, 0, &arc, x0);
    std::atomic<int16_t> run{-1};
    ESP_Kavex_init(&run);
    ESP_FIT_INFO info;
    // The start residual's integration stops on the flag as well.
    EXPECT_LE(m_refp1_smarquardt_cv(&arc, x0, x, &info), 0);
    ESP_Kavex_init(nullptr);
    EXPECT_EQ(info.iterations, 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(x[i], x0[i]);
}

TEST(EspFit, PathologicalInputEndsWithoutPrediction) {
    auto eph = esptest::ReadNav("brdc1820.10n");
    ASSERT_FALSE(eph.empty());
    double p[ESP_PAR_COUNT];
    esptest::Params(eph[0], p);
    double pos[3], vel[3], efp[3], efv[3], time, week, integ[ESP_INTEG_COUNT];
    // Non-finite ephemeris: no state.
    double bad[ESP_PAR_COUNT];
    for (int i = 0; i < ESP_PAR_COUNT; ++i) bad[i] = p[i];
    bad[ESP_PAR_SQRTA] = NAN;
    EXPECT_EQ(ESP_FIT_NO_STATE, m_cal_vel(900, bad, 15, 1, -7200, 0, -1800, 0, pos, vel, efp, efv,
                                          &time, &week, integ));
    EXPECT_EQ(ESP_FIT_NO_STATE, m_cal_vel(0, p, 15, 1, -7200, 0, -1800, 0, pos, vel, efp, efv,
                                          &time, &week, integ));
    // An orbit through the Earth's centre cannot be integrated: the fit stops
    // at its start, and so does the propagation.
    for (int i = 0; i < ESP_PAR_COUNT; ++i) bad[i] = p[i];
    bad[ESP_PAR_SQRTA] = 20.0;  // a = 400 m
    int rc = m_cal_vel(900, bad, 15, 1, -7200, 0, -1800, 0, pos, vel, efp, efv, &time, &week, integ);
    EXPECT_LT(rc, 0);
    if (rc != ESP_FIT_NO_STATE) {
        double np[3], nv[3];
        double it[ESP_INTEG_COUNT] = {7168, 0, 0, 0, 0, 1792, 0, 0, 0, 0};
        EXPECT_NE(ESP_ORBIT_OK,
                  m_refp648_orbit_propagate_step(time, week, pos, vel, 896, 15, 1, it, np, nv));
    }
    // A non-finite start value.
    ESP_FIT_ARC arc;
    double x0[3], x[3];
    BroadcastArc(p, 1, &arc, x0);
    double nanx[3] = {NAN, 0, 0}, infx[3] = {INFINITY, 0, 0};
    EXPECT_EQ(ESP_FIT_BAD_START, m_refp1_smarquardt_cv(&arc, nanx, x, nullptr));
    EXPECT_EQ(ESP_FIT_BAD_START, m_refp1_smarquardt_cv(&arc, infx, x, nullptr));
}

TEST(EspFit, DampedStepRaisesDampingBoundedly) {
    const double g[3] = {1, -2, 0.5};
    double h[3], mu;
    // Negative definite A: mu grows tenfold until A + mu I factorises.
    const double neg[9] = {-1e6, 0, 0, 0, -1e6, 0, 0, 0, -1e6};
    mu = 1.0;
    EXPECT_EQ(0, m_geth(neg, g, &mu, h));
    EXPECT_DOUBLE_EQ(mu, 1e7);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(h[i], -g[i] / (1e7 - 1e6), 1e-20);
    // A regular matrix: (A + mu I) h = -g.
    const double A[9] = {4, 1, 0, 1, 3, 0.5, 0, 0.5, 2};
    mu = 0.5;
    EXPECT_EQ(0, m_geth(A, g, &mu, h));
    EXPECT_EQ(mu, 0.5);
    for (int r = 0; r < 3; ++r) {
        double s = mu * h[r];
        for (int c = 0; c < 3; ++c) s += A[c * 3 + r] * h[c];
        EXPECT_NEAR(s, -g[r], 1e-12);
    }
    // A matrix that never factorises ends after a bounded number of tries.
    const double nan[9] = {NAN, 0, 0, 0, 1, 0, 0, 0, 1};
    mu = 1.0;
    EXPECT_EQ(ESP_FIT_DAMPING, m_geth(nan, g, &mu, h));
    mu = INFINITY;
    EXPECT_EQ(ESP_FIT_DAMPING, m_geth(A, g, &mu, h));
}

TEST(EspFit, SmallLinearAlgebra) {
    // Zero leading element: needs pivoting.
    const double A[9] = {0, 1, 2, 3, 1, 0, 1, 4, 1};  // columns
    const double xw[3] = {1, -2, 3};
    double b[3] = {0, 0, 0}, x[3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) b[r] += A[c * 3 + r] * xw[c];
    m_mldivide(A, b, x);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], xw[i], 1e-14);
    // 1-norm condition: tridiagonal (2, -1) has |A| = 4, |inv A| = 2.
    const double T[9] = {2, -1, 0, -1, 2, -1, 0, -1, 2};
    EXPECT_NEAR(m_rcond(T), 0.125, 1e-15);
    const double D[9] = {1, 0, 0, 0, 2, 0, 0, 0, 4};
    EXPECT_NEAR(m_rcond(D), 0.25, 1e-15);
    const double S[9] = {1, 2, 3, 2, 4, 6, 0, 0, 1};
    EXPECT_EQ(m_rcond(S), 0.0);
    const double N[9] = {NAN, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_TRUE(std::isnan(m_rcond(N)));
    const double v[3] = {3, -4, 0};
    EXPECT_DOUBLE_EQ(m_genpnorm(v, 3, 2), 5.0);
    EXPECT_DOUBLE_EQ(m_genpnorm(v, 3, INFINITY), 4.0);
    EXPECT_DOUBLE_EQ(m_genpnorm(v, 3, 1), 7.0);
}

}  // namespace
