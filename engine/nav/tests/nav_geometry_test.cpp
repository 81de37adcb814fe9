// Geometry of the fix: local frame, residual sets against station 0759's
// exact measurements, set coherence, heading arithmetic and filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fix_scenario.h"
#include "krn_trace.h"
#include "mp_pr.h"
#include "nav_geometry.h"
#include "nav_lsq.h"
#include "nav_state.h"
#include "ud_uv.h"

namespace {

TEST(NavGeometry, LocalFrameIsTheGeocentricFrame) {
    // A point on the equator, one at middle latitude and one close to the south pole but still off
    // the axis, where the east direction is hard to determine.
    const double positions[][3] = {{6378137.0, 0, 0}, {-3976219.5, 3382372.6, 3652513.0}, {1000.0, -2000.0, -6.3e6}};
    for (const auto& p : positions) {
        NavLocalFrame f;
        ASSERT_EQ(NAV_LocalUnitVect(&f, p), 0);
        const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        const double* v[3] = {f.north, f.east, f.up};
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(f.up[i], p[i] / r, 1e-15);
            for (int j = 0; j < 3; ++j) {
                const double d = v[i][0] * v[j][0] + v[i][1] * v[j][1] + v[i][2] * v[j][2];
                // All nine dot products are formed: 1 on the diagonal shows unit length, 0
                // elsewhere shows right angles.
                EXPECT_NEAR(d, i == j ? 1.0 : 0.0, 1e-15);
            }
        }
        // Right-handed: north x east = -up; north points to +z.
        EXPECT_NEAR(f.north[1] * f.east[2] - f.north[2] * f.east[1], -f.up[0], 1e-15);
        // This also holds for the southern point, where up has a negative z component.
        EXPECT_GE(f.north[2], 0.0);
        EXPECT_EQ(f.east[2], 0.0);
    }
}

TEST(NavGeometry, LocalFrameOnTheAxisIsRefusedWithAssertion) {
    NavLocalFrame f;
    // A fill pattern that no valid frame would contain, so that any write to the frame before the
    // refusal is noticed.
    std::memset(&f, 0x5A, sizeof f);
    const NavLocalFrame before = f;
    // With x and y both zero there is no east direction. The line number of the last assertion
    // tells the two cases apart: the pole stops at 32, the origin goes on to 33.
    const struct {
        double p[3];
        uint16_t last_line;
    } cases[] = {{{0, 0, 6356752.3}, 32}, {{0, 0, 0}, 33}};
    for (const auto& c : cases) {
        // Cleared so that the line number left by an earlier case cannot satisfy the check.
        QPOS_assertMsg[3] = 0;
        EXPECT_EQ(NAV_LocalUnitVect(&f, c.p), -1);
        EXPECT_EQ(QPOS_assertMsg[3], c.last_line);
        EXPECT_EQ(0, std::memcmp(&f, &before, sizeof f));
    }
}

TEST(NavGeometry, ResidualsOfTheTrueStateAreZero) {
    std::vector<vr_gnss::RinexEph> ephs;
    std::string why;
    ASSERT_TRUE(
        vr_gnss::LoadFixEphemerides(std::string(VR_SHARED_DIR) + "/data/gnss/07590920.05n", &ephs, &why))
        << why;
    vr_gnss::FixScenarioSpec spec;
    // A moving receiver makes its velocity count in the range rates, so dr_res tests more than the
    // clock drift.
    spec.vel[0] = -4.0;
    spec.vel[2] = 9.0;
    spec.max_sats = 7;
    vr_gnss::FixScenario sc;
    ASSERT_TRUE(vr_gnss::BuildFixScenario(ephs, spec, &sc, &why)) << why;
    // NAV_Residuals takes only the table, the state and the clock as input, so the measurements
    // have to be in place before it is called.
    vr_gnss::WriteFixMeasurements(sc);
    const double state[6] = {sc.pos[0], sc.pos[1], sc.pos[2], sc.vel[0], sc.vel[1], sc.vel[2]};
    const double cd[2] = {sc.clock_m, sc.drift_mps};
    NavLocalFrame f;
    ASSERT_EQ(NAV_LocalUnitVect(&f, sc.pos), 0);
    NavResidualSet set;
    NAV_Residuals(sc.table, state, cd, &f, &set);
    EXPECT_EQ(set.valid, sc.mask);
    // The loop runs over all 16 rows although at most 7 satellites are used, so unused rows must
    // read zero as well.
    for (int k = 0; k < 16; ++k) {
        EXPECT_NEAR(set.pr_res[k], 0.0, 1e-6) << k;
        EXPECT_NEAR(set.dr_res[k], 0.0, 1e-6) << k;
        if (k < sc.n) {
            // The up component is the sine of the geocentric elevation: above
            // the 5 degree ellipsoidal mask less the 0.2 degree deflection.
            EXPECT_GT(set.los_neu[k][2], std::sin(4.5 * M_PI / 180.0));
            EXPECT_NEAR(NAV_ComputeRange(sc.table[k], sc.pos), sc.range[k], 1e-6);
        }
    }
    // A clock 10 m larger: every pseudorange residual -10 m.
    const double cd2[2] = {sc.clock_m + 10.0, sc.drift_mps};
    // Without a local frame the residuals are still formed, but the line-of-sight components stay
    // at exactly zero. The residual is measured minus predicted, hence the negative sign.
    NAV_Residuals(sc.table, state, cd2, nullptr, &set);
    EXPECT_EQ(set.valid, sc.mask);
    for (int k = 0; k < sc.n; ++k) {
        EXPECT_NEAR(set.pr_res[k], -10.0, 1e-6);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(set.los_neu[k][i], 0.0);
    }
}

TEST(NavGeometry, SetCoherence) {
    // Result 0 means the values agree near zero and 1 that they share an offset. 2 and 3 mean the
    // same after one value was dropped: in the first case 100.0 goes and the mask falls from 0x7
    // to 0x3. Two values that disagree give 20, as neither can be blamed, and -1 means that
    // dropping one does not help. In both of these the mask is kept.
    const struct {
        std::vector<double> v;
        double threshold;
        int16_t result;
        uint16_t mask_after;
    } cases[] = {
        {{0.5, 0.6, 100.0}, 2.0, 2, 0x3},
        {{50.0, 51.0, 52.0}, 2.0, 1, 0x7},
        {{0.1, -0.2, 0.3}, 2.0, 0, 0x7},
        {{10.0, 200.0}, 2.0, 20, 0x3},
        {{100.0}, 2.0, 0, 0x1},
        // Without the smallest the rest agree as an offset, not as zero.
        {{-500.0, 50.0, 51.0, 52.0}, 2.0, 3, 0xE},
        {{0.0, 100.0, 300.0, 700.0}, 2.0, -1, 0xF},
    };
    for (const auto& c : cases) {
        double values[16] = {0};
        uint16_t mask = 0;
        for (size_t k = 0; k < c.v.size(); ++k) {
            values[k] = c.v[k];
            mask |= (uint16_t)(1u << k);
        }
        EXPECT_EQ(NAV_isSetCoherent(&mask, values, c.threshold), c.result) << c.v.back();
        EXPECT_EQ(mask, c.mask_after) << c.v.back();
    }
}

TEST(NavGeometry, HeadingArithmetic) {
    // The raw difference is -6.1; adding a full turn gives about 0.183, the short way across
    // north.
    EXPECT_NEAR(NAV_HeadingDiff(0.1, 6.2), 0.1 - 6.2 + NAV_2PI, 1e-15);
    EXPECT_NEAR(NAV_HeadingDiff(6.2, 0.1), 6.2 - 0.1 - NAV_2PI, 1e-15);
    EXPECT_DOUBLE_EQ(NAV_HeadingDiff(NAV_PI, 0.0), NAV_PI);
    EXPECT_DOUBLE_EQ(NAV_HeadingWrap(-0.1), NAV_2PI - 0.1);
    // A full turn maps to 0, so the upper end is not part of the range.
    EXPECT_DOUBLE_EQ(NAV_HeadingWrap(NAV_2PI), 0.0);
    EXPECT_DOUBLE_EQ(NAV_HeadingWrap(1.0), 1.0);
    double out[3];
    const double a[3] = {1, 2, 3};
    // Parallel vectors span no plane, so there is no normal to return.
    EXPECT_EQ(NAV_V3normal(a, a, out), -1);
    const double b[3] = {0, 0, 2}, c[3] = {3, 0, 0};
    ASSERT_EQ(NAV_V3normal(b, c, out), 0);
    // (0, 0, 2) x (3, 0, 0) is (0, 6, 0), which becomes 1 after scaling to unit length.
    EXPECT_EQ(out[1], 1.0);
}

TEST(NavGeometry, GeodeticBlockAgreesWithTheUserVelocityRotation) {
    NAV_VOLATILE sol;
    std::memset(&sol, 0, sizeof sol);
    sol.lat = 0.6;
    sol.lon = 2.4;
    sol.vel[0] = 12.0;
    sol.vel[1] = -7.0;
    sol.vel[2] = 3.0;
    // The pointer to lat stands for a whole block: the longitude is read and the sines and cosines
    // are written through it. The order of these members in NAV_VOLATILE must therefore be kept.
    NAV_CalcTrigPos(&sol.lat);
    EXPECT_EQ(sol.cos_lat, std::cos(0.6));
    EXPECT_EQ(sol.sin_lon, std::sin(2.4));
    NAV_ECEFVeltoWGS84Vel(&sol, &sol.lat);
    UD_position p;
    std::memset(&p, 0, sizeof p);
    p.cos_lat = std::cos(0.6);
    p.sin_lat = std::sin(0.6);
    p.cos_lon = std::cos(2.4);
    p.sin_lon = std::sin(2.4);
    UD_velocity v;
    std::memset(&v, 0, sizeof v);
    v.vx = 12.0;
    v.vy = -7.0;
    v.vz = 3.0;
    // A second routine rotates the same velocity with sines and cosines computed here, so the two
    // results check each other.
    UD_UV_calcNeuFromXyz(&v, &p);
    EXPECT_NEAR(sol.vel_n, v.vel_n, 1e-12);
    EXPECT_NEAR(sol.vel_e, v.vel_e, 1e-12);
    EXPECT_NEAR(sol.vel_u, v.vel_u, 1e-12);
    EXPECT_NEAR(sol.ground_speed, v.ground_speed, 1e-12);
}

TEST(NavGeometry, HeadingFilter) {
    NAV_STATE st;
    std::memset(&st, 0, sizeof st);
    st.n_used = 5;  // a = 0.6, b = 0.4
    FLT_HDG flt;
    std::memset(&flt, 0, sizeof flt);
    UD_velocity v;
    std::memset(&v, 0, sizeof v);
    v.vel_n = 5.0;
    const double h[4] = {0.1, 0.2, 6.2, 0.3};
    for (int i = 0; i < 3; ++i) {
        v.heading = h[i];
        // The first three updates return the raw heading, because the filter needs earlier
        // headings before it can predict.
        EXPECT_EQ(NAV_OpenLoop_HDG(&st, &flt, &v, nullptr), h[i]);
        EXPECT_EQ(v.heading_filt, h[i]);
    }
    // Fourth update at 5 m/s: p from h1 = 0.2 towards h2 = 6.2 across north.
    v.heading = h[3];
    const double p = 0.2 + 0.6 * (6.2 - 0.2 - NAV_2PI);  // 0.2 - 0.6 * 0.283...
    // The prediction p is about 0.030, so the result is 0.3 + 0.4 * (0.030 - 0.3), about 0.192.
    const double expect = 0.3 + 0.4 * (p - 0.3);
    EXPECT_NEAR(NAV_OpenLoop_HDG(&st, &flt, &v, nullptr), NAV_HeadingWrap(expect), 1e-12);
    // Fast: the raw heading.
    v.vel_n = 12.0;
    // 12 and 9 make 15 m/s. ground_speed is still 0 from the memset, so the filter has to work out
    // the speed from the components.
    v.vel_e = 9.0;
    v.heading = 2.5;
    EXPECT_EQ(NAV_OpenLoop_HDG(&st, &flt, &v, nullptr), 2.5);
    // This was the fifth call, yet the counter still reads 4.
    EXPECT_EQ(flt.updates, 4);
    // Static: held at the filtered heading.
    st.mode = NAV_MODE_STATIC;
    st.fix_count = 3;
    v.heading = 1.0;
    EXPECT_EQ(NAV_OpenLoop_HDG(&st, &flt, &v, nullptr), 2.5);
    // The stored history takes the held heading and not the raw 1.0, so headings measured at rest
    // do not leak into later predictions.
    EXPECT_EQ(flt.h[0], 2.5);
}

}  // namespace
