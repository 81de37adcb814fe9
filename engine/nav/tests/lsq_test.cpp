// Least-squares position solution on station 0759 epochs built from the
// broadcast ephemerides with exact ranges, a chosen clock and drift.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "lsq_fixture.h"
#include "mp_pr.h"
#include "nav_task.h"

namespace {

using lsqtest::Dist;
using lsqtest::Epoch;
using lsqtest::Prior;
using lsqtest::Weights;

// The solver reads its measurements from global records, which Epoch fills, and leaves its answer
// in NAV_volatile, with traces in NavState and NAV_DBG_data. Tests therefore reset that state
// before a solve, and a measurement spoiled by hand is changed after Epoch, which would overwrite
// it. The solve takes satellites by table and mask, weights by channel, and a prior. The two
// option words differ only in bit 0x0002, which lets the RAIM test run; the accuracy tests leave
// it out so that no channel can be dropped.
const uint16_t kFixControl = 0x3557;   // what fix control passes
const uint16_t kNoRaim = 0x3555;

// One solve: the true state to simulate, the starting error and the tolerance. With from_origin
// set, prior_offset is ignored and the iteration starts at ECEF zero.
struct Case {
    const char* name;
    double tow;          // seconds after 2005-04-02 00:00
    double vel[3];
    double clock, drift;
    int max_sats;
    double prior_offset[3];   // prior - truth
    bool from_origin;
    // A 2 m error at 22000 km turns a line of sight by about 1e-7 rad; times a satellite speed
    // near 3.9 km/s that is some 0.35 mm/s per Doppler, before the geometry enlarges it. The
    // four-satellite case has no spare measurement and gets 0.05.
    double vel_tol;           // m/s: the Dopplers use the lines of sight of
                              // the last linearisation point (up to 2 m off)
};

// Position and clock to < 1 mm, velocity and drift to < 1 mm/s.
TEST(LsqPosition, RecoversPositionClockVelocityAndDrift) {
    const Case cases[] = {
        {"static, 100 us clock", 1800.0, {0, 0, 0}, -29979.2458, 45.5, 16, {3000, -2000, 1000}, false, 1e-3},
        {"moving, small clock", 7200.0, {31.5, -12.25, 4.0}, 1234.5, -3.2, 16, {100, 100, 100}, false, 1e-3},
        {"four satellites", 3600.0, {-5, 7, 0}, -150000.0, 120.0, 4, {500, 0, -800}, false, 0.05},
        {"from the earth's centre", 5400.0, {0, 0, 0}, 8000.0, 0.5, 8, {0, 0, 0}, true, 1e-3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lsqtest::ResetState();
        vr_gnss::FixScenarioSpec spec;
        spec.tow_s = vr_gnss::kFixDayStart + c.tow;
        for (int i = 0; i < 3; ++i)
            spec.vel[i] = c.vel[i];
        spec.clock_m = c.clock;
        spec.drift_mps = c.drift;
        spec.max_sats = c.max_sats;
        vr_gnss::FixScenario s = Epoch(spec);
        // True whenever s.n is at most max_sats; a limit of 16 can leave fewer satellites in view.
        ASSERT_EQ(s.n, std::min(c.max_sats, s.n));
        double start[3];
        for (int i = 0; i < 3; ++i)
            start[i] = c.from_origin ? 0.0 : s.pos[i] + c.prior_offset[i];
        NavAidBlock prior = Prior(start);
        Weights w;
        EXPECT_EQ(NAV_LSq(&NAV_volatile, s.table, s.mask, w.pos, s.mask, w.vel, &prior, kNoRaim), 0);
        const NAV_VOLATILE& v = NAV_volatile;
        ASSERT_TRUE(v.flags & LSQ_F_POS_OK) << std::hex << v.flags;
        // Even four satellites must be solved from ranges alone, without the altitude equation
        // stepping in.
        EXPECT_FALSE(v.flags & (LSQ_F_POS_FAIL | LSQ_F_ALT_AIDED | LSQ_F_RAIM_FAIL));
        EXPECT_LT(Dist(v.pos, s.pos), 1e-3);
        EXPECT_NEAR(v.clock, c.clock, 1e-3);
        ASSERT_TRUE(v.flags & LSQ_F_VEL_OK) << std::hex << v.flags;
        EXPECT_LT(Dist(v.vel, s.vel), c.vel_tol);
        // Drift is solved together with velocity from the same Dopplers, so it shares the velocity
        // tolerance.
        EXPECT_NEAR(v.drift, c.drift, c.vel_tol);
        // Conversions asked for by the options.
        EXPECT_EQ(v.flags & (LSQ_F_HAVE_LLA | LSQ_F_HAVE_TRIG | LSQ_F_HAVE_NEU),
                  LSQ_F_HAVE_LLA | LSQ_F_HAVE_TRIG | LSQ_F_HAVE_NEU);
        double lat, lon, h;
        vr_gnss::FixEcefToGeodetic(s.pos, &lat, &lon, &h);
        // 1e-9 rad is about 6 mm on the ground.
        EXPECT_NEAR(v.lat, lat, 1e-9);
        EXPECT_NEAR(v.lon, lon, 1e-9);
        EXPECT_NEAR(v.alt, h, 2e-3);
        EXPECT_NEAR(v.ground_speed, std::hypot(v.vel_n, v.vel_e), 1e-9);
        // Turning the velocity into north, east and up must keep its length: {31.5, -12.25, 4.0}
        // gives about 34.03 m/s in either frame.
        EXPECT_NEAR(std::sqrt(v.vel_n * v.vel_n + v.vel_e * v.vel_e + v.vel_u * v.vel_u),
                    std::sqrt(c.vel[0] * c.vel[0] + c.vel[1] * c.vel[1] + c.vel[2] * c.vel[2]), c.vel_tol);
        // Residuals of the last linearisation point: below the 2 m step.
        for (int k = 0; k < s.n; ++k)
            EXPECT_LT(std::fabs(v.res_pos[k]), 2.0);
        EXPECT_EQ(NAV_DBG_data.kind2[52], kNoRaim);
        // Bit 0x0100 of the mode is set by an altitude-aided fix, so it must stay clear here.
        EXPECT_EQ(NavState.mode & 0x0100, 0);
    }
}

// Reads a symmetric matrix stored as its lower triangle, row by row. Element (2,1) is at 3 + 1 =
// 4, and (1,2) is swapped to the same place; (3,3) is at 9, the last of ten.
double Packed(const double* p, int i, int j) { return i >= j ? p[i * (i + 1) / 2 + j] : p[j * (j + 1) / 2 + i]; }

// The covariances split on the ellipsoid's up direction, against the test's
// own weighted normal matrices of the epoch.
TEST(LsqPosition, CovariancesSplitOnTheLocalVertical) {
    lsqtest::ResetState();
    vr_gnss::FixScenarioSpec spec;
    vr_gnss::FixScenario s = Epoch(spec);
    NavAidBlock prior = Prior(s.pos);
    Weights w;
    // Different weights per channel, and opposite trends for position and velocity, so that a
    // swapped channel or weight set changes the covariances.
    for (int k = 0; k < 16; ++k) {
        w.pos[k] = 0.2 + 0.1 * k;
        w.vel[k] = 1.5 - 0.05 * k;
    }
    NAV_LSq(&NAV_volatile, s.table, s.mask, w.pos, s.mask, w.vel, &prior, kNoRaim);
    ASSERT_TRUE(NAV_volatile.flags & LSQ_F_VEL_OK);
    double np[4][4] = {{0}}, nv[4][4] = {{0}};
    for (int k = 0; k < s.n; ++k) {
        const SDB_SI_entry* e = s.table[k];
        // Unknowns are ordered clock, x, y, z. The direction runs from receiver to satellite;
        // reversing it would flip the sign of the clock-position terms compared below.
        double row[4] = {1.0, (e->x - s.pos[0]) / s.range[k], (e->y - s.pos[1]) / s.range[k],
                         (e->z - s.pos[2]) / s.range[k]};
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                np[i][j] += w.pos[k] * row[i] * row[j];
                nv[i][j] += w.vel[k] * row[i] * row[j];
            }
    }
    lsqtest::Invert4(np);
    lsqtest::Invert4(nv);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j <= i; ++j) {
            // The tolerance scales with the row's diagonal because an off-diagonal term can be
            // close to zero.
            EXPECT_NEAR(Packed(NAV_volatile.cov_pos, i, j), np[i][j], 1e-9 * std::fabs(np[i][i]));
            EXPECT_NEAR(Packed(NAV_volatile.cov_vel, i, j), nv[i][j], 1e-9 * std::fabs(nv[i][i]));
        }
    double lat, lon, h;
    vr_gnss::FixEcefToGeodetic(s.pos, &lat, &lon, &h);
    // Unit vector along the ellipsoid normal, which geodetic latitude refers to; the direction
    // from the earth's centre would give a slightly different split.
    const double u[3] = {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
    double vp = 0, vv = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // The variance along u is u'Pu; the +1 skips the clock row and column.
            vp += u[i] * np[i + 1][j + 1] * u[j];
            vv += u[i] * nv[i + 1][j + 1] * u[j];
        }
    const double tp = np[1][1] + np[2][2] + np[3][3], tv = nv[1][1] + nv[2][2] + nv[3][3];
    // Starting at -1 shows that the zeros expected in element 1 are really written by the call.
    double hor[3] = {-1, -1, -1}, ver[3] = {-1, -1, -1};
    EXPECT_NEAR(NAV_LSq_getCovariances(&NAV_volatile, hor, ver), tp, 1e-9 * tp);
    EXPECT_NEAR(ver[0], vp, 1e-9 * tp);
    // A rotation keeps the trace, so the horizontal part is the trace less the vertical variance,
    // with no need for north and east axes.
    EXPECT_NEAR(hor[0], tp - vp, 1e-9 * tp);
    EXPECT_NEAR(ver[2], vv, 1e-9 * tv);
    EXPECT_NEAR(hor[2], tv - vv, 1e-9 * tv);
    EXPECT_EQ(hor[1], 0.0);
    EXPECT_EQ(ver[1], 0.0);

    // Without a velocity solve the velocity variances come from a zero matrix.
    lsqtest::ResetState();
    Epoch(spec);
    // Table and mask come from the first build of the same spec, so the position covariance must
    // come out as before.
    NAV_LSq(&NAV_volatile, s.table, s.mask, w.pos, s.mask, w.vel, &prior, kNoRaim & ~LSQ_OPT_VEL);
    EXPECT_NEAR(NAV_LSq_getCovariances(&NAV_volatile, hor, ver), tp, 1e-9 * tp);
    EXPECT_EQ(hor[2], 0.0);
    EXPECT_EQ(ver[2], 0.0);
}

// Three satellites with the altitude held at the station's: four equations,
// the exact position, and the horizontal shift per metre of aiding error
// that a second solve with the altitude 1 m higher shows.
TEST(LsqPosition, ThreeSatellitesAltitudeAided) {
    vr_gnss::FixScenarioSpec spec;
    spec.max_sats = 3;
    vr_gnss::FixScenario s = Epoch(spec);
    ASSERT_EQ(s.n, 3);
    double lat, lon, h;
    vr_gnss::FixEcefToGeodetic(s.pos, &lat, &lon, &h);
    const double off[3] = {2000.0, -1500.0, 800.0};
    double start[3] = {s.pos[0] + off[0], s.pos[1] + off[1], s.pos[2] + off[2]};
    Weights w;

    lsqtest::ResetState();
    NavAidBlock prior = Prior(start, h);
    NAV_LSq(&NAV_volatile, s.table, s.mask, w.pos, s.mask, w.vel, &prior, kFixControl);
    // A copy, because the second solve overwrites NAV_volatile and both results are compared.
    NAV_VOLATILE first = NAV_volatile;
    ASSERT_TRUE(first.flags & LSQ_F_POS_OK) << std::hex << first.flags;
    EXPECT_TRUE(first.flags & LSQ_F_ALT_AIDED);
    EXPECT_LT(Dist(first.pos, s.pos), 1e-3);
    EXPECT_NEAR(first.clock, spec.clock_m, 1e-3);
    EXPECT_TRUE(NavState.mode & 0x0100);
    // Velocity on three Dopplers with the climb rate (0) held.
    EXPECT_TRUE(first.flags & LSQ_F_CLIMB_AIDED);
    EXPECT_LT(Dist(first.vel, s.vel), 1e-3);

    lsqtest::ResetState();
    prior = Prior(start, h + 1.0);
    NAV_LSq(&NAV_volatile, s.table, s.mask, w.pos, s.mask, w.vel, &prior, kFixControl);
    ASSERT_TRUE(NAV_volatile.flags & LSQ_F_POS_OK);
    const double up[3] = {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
    double d[3], du = 0;
    for (int i = 0; i < 3; ++i) {
        d[i] = NAV_volatile.pos[i] - first.pos[i];
        // Sums the part of the shift along the local vertical.
        du += d[i] * up[i];
    }
    // Horizontal length by Pythagoras: a shift of 1.5 m with 1.0 m of it upward would leave
    // sqrt(2.25 - 1.0), about 1.12 m. The aiding altitude changed by exactly 1 m, so this is
    // already a value per metre.
    const double shift = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] - du * du);
    // Keeps the comparison below from passing on two values near zero.
    EXPECT_GT(first.alt_sens, 0.01);
    EXPECT_NEAR(first.alt_sens, shift, 1e-3 * shift + 1e-6);

    // Without the option three equations are too few.
    lsqtest::ResetState();
    prior = Prior(start, h);
    NAV_LSq(&NAV_volatile, s.table, s.mask, w.pos, s.mask, w.vel, &prior, kFixControl & ~LSQ_OPT_ALT_AID_3);
    EXPECT_EQ(NAV_volatile.flags & (LSQ_F_POS_OK | LSQ_F_POS_FAIL), LSQ_F_POS_FAIL);
    // With no position the velocity solve is not attempted, so neither its success nor its failure
    // flag is set.
    EXPECT_FALSE(NAV_volatile.flags & (LSQ_F_VEL_OK | LSQ_F_VEL_FAIL));
}

// The altitude-held fix starts from the three satellites' mean brought
// down to the aiding altitude; other counts give no starting point.
TEST(LsqPosition, TwoDimensionalFixNeedsExactlyThreeSatellites) {
    vr_gnss::FixScenarioSpec spec;
    spec.max_sats = 4;
    vr_gnss::FixScenario s = Epoch(spec);
    ASSERT_EQ(s.n, 4);
    double lat, lon, h;
    vr_gnss::FixEcefToGeodetic(s.pos, &lat, &lon, &h);
    Weights w;
    NavAidBlock prior = Prior(s.pos, h);
    prior.clock = 5.0;   // not taken: the local prior starts at 0
    const struct {
        uint16_t mask;
        int16_t result;
    } cases[] = {{0x0007, 0}, {0x000B, 0}, {0x0003, -1}, {0x000F, -1}, {0x0010, -1}};
    // The masks hold three, three, two, four and one channels. 0x000B picks channels 0, 1 and 3,
    // so the three need not be adjacent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        lsqtest::ResetState();
        // Leftovers from an earlier fix: a refused call must clear them, so that the caller does
        // not read an old position as new.
        NAV_volatile.flags = 0xFFFF;
        NAV_volatile.pos[0] = 1.0;
        EXPECT_EQ(NAV_2DLSq(&NAV_volatile, s.table, c.mask, w.pos, c.mask, w.vel, &prior), c.result);
        if (c.result == 0) {
            EXPECT_EQ(NAV_volatile.flags & (LSQ_F_POS_OK | LSQ_F_ALT_AIDED | LSQ_F_2D),
                      LSQ_F_POS_OK | LSQ_F_ALT_AIDED | LSQ_F_2D);
            EXPECT_LT(Dist(NAV_volatile.pos, s.pos), 1e-3);
            // The option word without the RAIM bit: three ranges and one altitude for four
            // unknowns leave nothing to check against.
            EXPECT_EQ(NAV_DBG_data.kind2[52], 0x3555);
        } else {
            EXPECT_EQ(NAV_volatile.flags, 0);
            EXPECT_EQ(NAV_volatile.pos[0], 0.0);
        }
    }
    // The starting point: the mean of the three, at the aiding altitude.
    NavAidBlock start;
    memset(&start, 0, sizeof start);
    // Called directly with an altitude unlike the station's, so that 250 can only come from the
    // argument.
    ASSERT_EQ(NAV_InitLsqP_2D(&start, s.table, 250.0, 0x0007), 0);
    double mean[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        mean[0] += s.table[k]->x / 3;
        mean[1] += s.table[k]->y / 3;
        mean[2] += s.table[k]->z / 3;
    }
    double la0, lo0, h0, la1, lo1, h1;
    vr_gnss::FixEcefToGeodetic(mean, &la0, &lo0, &h0);
    vr_gnss::FixEcefToGeodetic(start.pos, &la1, &lo1, &h1);
    // Only the height may change: the mean of three satellites lies far above the ground and is
    // moved down along its own vertical.
    EXPECT_NEAR(la1, la0, 1e-9);
    EXPECT_NEAR(lo1, lo0, 1e-9);
    EXPECT_NEAR(h1, 250.0, 1e-3);
}

// A non-finite pseudorange gives no solution and leaves a finite state.
TEST(LsqPosition, NonFiniteMeasurementIsNoSolution) {
    // 1e308 is finite and passes a plain finiteness check, but its square overflows a double. A
    // NaN compares false with everything, so a test for "too large" would let it through.
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), 1e308};
    for (double b : bad) {
        SCOPED_TRACE(b);
        lsqtest::ResetState();
        vr_gnss::FixScenarioSpec spec;
        spec.max_sats = 6;
        vr_gnss::FixScenario s = Epoch(spec);
        MP_PR_data.pseudorange[2] = b;
        NavAidBlock prior = Prior(s.pos);
        Weights w;
        NAV_LSq(&NAV_volatile, s.table, s.mask, w.pos, s.mask, w.vel, &prior, kNoRaim);
        EXPECT_EQ(NAV_volatile.flags & (LSQ_F_POS_OK | LSQ_F_POS_FAIL), LSQ_F_POS_FAIL);
        for (int i = 0; i < 3; ++i) {
            // One bad range enters the shared normal equations and can spoil all four unknowns, so
            // every part of the state is checked, not just the flag.
            EXPECT_TRUE(std::isfinite(NAV_volatile.pos[i]));
            EXPECT_TRUE(std::isfinite(NAV_volatile.vel[i]));
        }
        EXPECT_TRUE(std::isfinite(NAV_volatile.clock));
        EXPECT_TRUE(std::isfinite(NAV_volatile.lat));
        EXPECT_TRUE(std::isfinite(NAV_volatile.alt));
    }
}

// A cached geodetic form never outlives the state it was computed from.
TEST(LsqPosition, CacheFlagsClearedByEveryIteration) {
    lsqtest::ResetState();
    vr_gnss::FixScenarioSpec spec;
    vr_gnss::FixScenario s = Epoch(spec);
    NavAidBlock prior = Prior(s.pos);
    Weights w;
    // The flags claim that a latitude of 0 is current, while the station is near 0.614 rad. A
    // solve that kept them would skip the conversion and leave 0 in place.
    NAV_volatile.flags = LSQ_F_HAVE_LLA | LSQ_F_HAVE_TRIG;
    NAV_volatile.lat = 0.0;
    NAV_LSq(&NAV_volatile, s.table, s.mask, w.pos, s.mask, w.vel, &prior, kNoRaim & ~LSQ_OPT_INIT_POS);
    double lat, lon, h;
    vr_gnss::FixEcefToGeodetic(s.pos, &lat, &lon, &h);
    EXPECT_NEAR(NAV_volatile.lat, lat, 1e-9);
}

// Clearing the record keeps the drift sigma and the converted forms (their
// flags are cleared with the rest).
TEST(LsqPosition, InitKeepsDriftSigmaAndConversions) {
    NAV_VOLATILE& v = NAV_volatile;
    // Fills every field with a non-zero pattern, so a zero afterwards proves that it was cleared.
    // As a double the pattern is only about 2e-226, which is why the checks compare exactly and
    // use no tolerance.
    memset(&v, 0x11, sizeof v);
    v.drift_sigma = 0.25;
    v.lat = 0.6;
    v.sin_lon = 0.5;
    NAV_InitLsqStructure(&v);
    EXPECT_EQ(v.drift_sigma, 0.25);
    EXPECT_EQ(v.lat, 0.6);
    EXPECT_EQ(v.sin_lon, 0.5);
    EXPECT_EQ(v.flags, 0);
    EXPECT_EQ(v.excl_pos, 0);
    EXPECT_EQ(v.excl_vel, 0);
    EXPECT_EQ(v.pos[2], 0.0);
    EXPECT_EQ(v.clock, 0.0);
    EXPECT_EQ(v.los[15][2], 0.0);
    // Last elements are checked to show that whole arrays are cleared. A packed triangle for 16
    // channels has 16 * 17 / 2 = 136 entries, ending at 135; one for 4 unknowns ends at 9.
    EXPECT_EQ(v.sv_cross[135], 0.0);
    EXPECT_EQ(v.res_vel[15], 0.0);
    EXPECT_EQ(v.cov_vel[9], 0.0);
    EXPECT_EQ(v.alt_sens, 0.0);
}

// Three satellites at one elevation, 120 degrees apart: an altitude error
// moves the solution only vertically, so the horizontal sensitivity is 0
// up to rounding, never NaN.
TEST(LsqPosition, AltitudeSensitivityOfSymmetricGeometryIsZero) {
    double lat, lon, h;
    vr_gnss::FixEcefToGeodetic(vr_gnss::kFixStation, &lat, &lon, &h);
    const double up[3] = {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
    const double north[3] = {-std::sin(lat) * std::cos(lon), -std::sin(lat) * std::sin(lon), std::cos(lat)};
    const double east[3] = {-std::sin(lon), std::cos(lon), 0.0};
    int checked = 0;
    // Steps of 0.2618 rad, 15 degrees, take the triangle round the full circle at three
    // elevations. Each pose rounds differently: a squared length that should be 0 may come out
    // slightly negative, and its square root would be NaN.
    for (int turn = 0; turn < 24; ++turn) {
        for (double elev : {0.3, 0.7, 1.1}) {
            SDB_SI_entry entries[3];
            const SDB_SI_entry* table[16] = {nullptr};
            memset(entries, 0, sizeof entries);
            for (int k = 0; k < 3; ++k) {
                const double az = turn * 0.2618 + k * 2.0943951023931953;
                const double r = 2.2e7;
                double d[3];
                for (int i = 0; i < 3; ++i)
                    d[i] = r * (std::cos(elev) * (std::cos(az) * north[i] + std::sin(az) * east[i]) +
                                std::sin(elev) * up[i]);
                entries[k].x = vr_gnss::kFixStation[0] + d[0];
                entries[k].y = vr_gnss::kFixStation[1] + d[1];
                entries[k].z = vr_gnss::kFixStation[2] + d[2];
                table[k] = &entries[k];
                // The same 100 m is missing from all three ranges, so it acts as a clock offset
                // and does not disturb the symmetry.
                MP_PR_data.pseudorange[k] = r - 100.0;
            }
            lsqtest::ResetState();
            NavAidBlock prior = Prior(vr_gnss::kFixStation, h);
            Weights w;
            // Epoch is not used here and no Dopplers are written, so the velocity solve is
            // switched off.
            NAV_LSq(&NAV_volatile, table, 0x0007, w.pos, 0x0007, w.vel, &prior, kFixControl & ~LSQ_OPT_VEL);
            // The reset sets alt_sens to 0, so without an aided solve the checks below would pass
            // on an untouched value.
            ASSERT_TRUE(NAV_volatile.flags & LSQ_F_ALT_AIDED);
            EXPECT_TRUE(std::isfinite(NAV_volatile.alt_sens)) << turn << " " << elev;
            EXPECT_LT(NAV_volatile.alt_sens, 1e-6);
            ++checked;
        }
    }
    // 24 turns times 3 elevations.
    EXPECT_EQ(checked, 72);
}

// A 100 m blunder on one channel: position RAIM excludes that channel,
// the next solution and the velocity run without it.
TEST(LsqPosition, RaimExcludesTheBlunderedChannel) {
    for (int bad : {1, 4, 7}) {
        SCOPED_TRACE(bad);
        lsqtest::ResetState();
        vr_gnss::FixScenarioSpec spec;
        spec.max_sats = 8;
        vr_gnss::FixScenario s = Epoch(spec);
        ASSERT_EQ(s.n, 8);
        MP_PR_data.pseudorange[bad] += 100.0;
        // The Doppler of the same channel is spoiled too. Velocity can then match the truth only
        // if the position exclusion is carried over to it.
        MP_DR_data.speed[bad] += 50.0;
        NavAidBlock prior = Prior(s.pos);
        Weights w;
        NAV_LSq(&NAV_volatile, s.table, s.mask, w.pos, s.mask, w.vel, &prior, kFixControl);
        // The masks hold one bit per channel: channel 4 gives 0x0010. The exclusion must appear
        // both in the solution record and in NavState.
        EXPECT_EQ(NAV_volatile.excl_pos, 1u << bad);
        EXPECT_EQ(NAV_volatile.excl_vel, 1u << bad);
        EXPECT_EQ(NavState.raim_pos_excl, 1u << bad);
        EXPECT_EQ(NavState.raim_vel_excl, 1u << bad);
        ASSERT_TRUE(NAV_volatile.flags & LSQ_F_POS_OK);
        // Seven exact ranges remain for four unknowns, so a solution recomputed without the bad
        // channel returns to the truth.
        EXPECT_LT(Dist(NAV_volatile.pos, s.pos), 1e-3);
        EXPECT_LT(Dist(NAV_volatile.vel, s.vel), 1e-3);
    }
}

}  // namespace
