// The inertial frame of self-prediction against the IGS final orbits of
// 2010-07-01: a true state propagated by the force model must follow the
// precise orbit. The frame turns about the Earth's pole of rotation, which is
// offset from the Earth-fixed z axis by about 0.4"; a frame turning about z
// wobbles once a day and adds about 1e-6 m/s^2 of false acceleration (some
// 20 to 30 m after two hours).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "esp_orbit.h"
#include "sp3.h"
#include "vr_test.h"

namespace {

const int kLeap = 15;

double AbsTime(const vr_gnss::Sp3Epoch& e) { return e.week * 604800.0 + e.tow; }

// Inertial position (km) of a precise Earth-fixed position (m).
void Inertial(const vr_gnss::Sp3Epoch& e, int prn, double out[3]) {
    double R[9], th, jd;
    m_gps_to_sidereal(e.week, e.tow, kLeap, R, &th, &jd);
    const std::vector<double>& x = e.pos.at(prn);
    for (int i = 0; i < 3; ++i) out[i] = (R[i] * x[0] + R[3 + i] * x[1] + R[6 + i] * x[2]) / 1000.0;
}

TEST(EspFrame, RotationAxisIsTheInertialZAxis) {
    // The pole of rotation in Earth-fixed axes, (xp, -yp, 1), maps onto z:
    // 2010-07-01 and 2026-01-01, mean pole about (0.073", 0.357") and (0.099", 0.410").
    const double mas = 4.84813681109536e-9;
    const struct {
        double week, tow, xp, yp;
    } cases[] = {{1590, 345600, 72.60, 356.81}, {2399, 345600, 98.60, 410.46}};
    for (const auto& c : cases) {
        double R[9], th, jd;
        m_gps_to_sidereal(c.week, c.tow, kLeap, R, &th, &jd);
        double p[3] = {c.xp * mas, -c.yp * mas, 1.0};
        for (int i = 0; i < 2; ++i)
            EXPECT_NEAR(R[i] * p[0] + R[3 + i] * p[1] + R[6 + i] * p[2], 0.0, 0.2 * mas) << i;
        // Without a pole the x and y rows would miss z by 0.36" (1.7e-6).
        EXPECT_GT(std::hypot(R[6], R[7]), 1.5e-6);
    }
}

// Acceleration of the force model (no radiation pressure) at IGS positions of
// 2010-07-01 in the frame (GPS seconds, leap 15): reference values from an
// independent computation: gravity to degree and order 6 as the gradient of
// the potential, the Sun and the Moon of ERFA (epv00, moon98) at dynamical
// time, Earth-fixed axes from ERFA's c2t06a, the frame's sidereal angle and mean pole.
TEST(EspFrame, ForceModelAgainstIndependentSunMoonAndGravity) {
    const struct {
        double t, r[3], a[3];  // s, km, km/s^2
    } cases[] = {
        {961986600.0, {-15460.3655201476, -1493.7706923364, -21552.3011040926},
         {3.286110916898e-04, 3.175076078986e-05, 4.581838209039e-04}},
        {962013600.0, {15128.0512182505, 1933.1316083735, -21687.5827706723},
         {-3.234744453125e-04, -4.133767154070e-05, 4.638242375336e-04}},
        {962040600.0, {13055.0770691065, 18628.5093238295, 13616.5076723130},
         {-2.792524833752e-04, -3.984690417556e-04, -2.913159998177e-04}},
        {962054100.0, {8799.7937423986, -18978.0588591518, -16796.7211150817},
         {-1.816387830058e-04, 3.917350671529e-04, 3.467745886228e-04}},
    };
    for (const auto& c : cases) {
        double state[6] = {c.r[0], c.r[1], c.r[2], 0, 0, 0}, d[6], none[3] = {0, 0, 0};
        m_acc_total(c.t, state, kLeap, 0, 0, 0, none, none, d);
        // Measured 2e-10 m/s^2; the Sun and Moon taken at the frame's JD
        // without turning them give 1e-8 m/s^2 (a day's tens of metres).
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(d[3 + i], c.a[i], 1e-12) << c.t << " " << i;
    }
}

TEST(EspFrame, PreciseStateFollowsThePreciseOrbitForTwoHours) {
    vr_gnss::Sp3File sp3;
    std::string why;
    ASSERT_TRUE(vr_gnss::ReadSp3(vrtest::shared_dir() + "/data/gnss/igs15904.sp3", &sp3, &why)) << why;
    ASSERT_GE(sp3.epochs.size(), 20u);
    const int start = 8, span = 8;  // 02:00, then 8 x 900 s
    const int iir[] = {2, 5, 12, 20, 22};
    double sum = 0;
    int n = 0;
    for (int prn : iir) {
        double pts[10][3], ts[10];
        for (int k = 0; k < 10; ++k) {
            const vr_gnss::Sp3Epoch& e = sp3.epochs[start - 5 + k];
            ASSERT_TRUE(e.pos.count(prn));
            Inertial(e, prn, pts[k]);
            ts[k] = AbsTime(e);
        }
        // Velocity at the start epoch (node 5): derivative of the Lagrange
        // polynomial through the ten positions.
        double vel[3] = {0, 0, 0};
        for (int j = 0; j < 10; ++j) {
            double d;
            if (j == 5) {
                d = 0;
                for (int m = 0; m < 10; ++m)
                    if (m != 5) d += 1.0 / (ts[5] - ts[m]);
            } else {
                d = 1.0 / (ts[j] - ts[5]);
                for (int m = 0; m < 10; ++m)
                    if (m != j && m != 5) d *= (ts[5] - ts[m]) / (ts[j] - ts[m]);
            }
            for (int i = 0; i < 3; ++i) vel[i] += d * pts[j][i];
        }
        double pos[3] = {pts[5][0], pts[5][1], pts[5][2]};
        double integ[ESP_INTEG_COUNT] = {0};
        integ[ESP_INTEG_SUN_WINDOW] = 7168;
        integ[ESP_INTEG_MOON_WINDOW] = 1792;
        const vr_gnss::Sp3Epoch& e0 = sp3.epochs[start];
        for (int s = 0; s < span; ++s) {
            double t = AbsTime(e0) + 900.0 * s, week = std::floor(t / 604800.0), np[3], nv[3];
            ASSERT_EQ(m_refp648_orbit_propagate_step(t - week * 604800.0, week, pos, vel, 900.0, kLeap, 2,
                                                     integ, np, nv),
                      ESP_ORBIT_OK);
            for (int i = 0; i < 3; ++i) {
                pos[i] = np[i];
                vel[i] = nv[i];
            }
        }
        double want[3];
        Inertial(sp3.epochs[start + span], prn, want);
        double d2 = 0;
        for (int i = 0; i < 3; ++i) d2 += (pos[i] - want[i]) * (pos[i] - want[i]) * 1e6;
        std::printf("PRN %2d after 2 h: %.1f m\n", prn, std::sqrt(d2));
        sum += d2;
        ++n;
    }
    double rms = std::sqrt(sum / n);
    std::printf("3-D RMS after 2 h: %.1f m\n", rms);
    // Measured 6.3 m (the rest: the pole's offset from its mean position and
    // radiation pressure); 22.3 m in a frame turning about z.
    EXPECT_LT(rms, 15.0);
}

}  // namespace
