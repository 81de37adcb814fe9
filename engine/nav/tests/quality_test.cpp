// Channel selection on station 0759's broadcast ephemerides in the
// satellite database, fix quality grades and the accuracy figures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "../../receiver/tests/rm_station.h"
#include "fix_scenario.h"
#include "lsq_fixture.h"
#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_geometry.h"
#include "nav_kalman.h"
#include "nav_quality.h"
#include "nav_task.h"
#include "nav_util.h"
#include "qposlib.h"
#include "sdb_si.h"

namespace {

// Runs the engine's channel selection, fix grading and accuracy routines against expected values
// worked out in the tests themselves. The routines communicate through globals: selection reads
// the channel table MP_QT_data and writes NavState.used_mask and error words, while grading and
// accuracy leave their figures in NavState. Because that state outlives a call, both fixtures and
// most table loops rewrite it before calling the engine. The Station tests use eight satellites
// generated from broadcast ephemerides; the grade and Kalman tests fill the state by hand, so each
// expected number can be checked on paper.
const double kTow = 1800.0;

// Gives each test a freshly loaded database and an eight-channel epoch at kTow. The order matters:
// the globals are reset and the time is set before the ephemerides are loaded, and the epoch is
// generated last.
struct Station : ::testing::Test {
    vr_gnss::FixScenario s;
    void SetUp() override {
        lsqtest::ResetState();
        NavState.control = 0;
        // A limit of -1 accepts every URA. UraLimit changes this global, so it has to be restored
        // before each test.
        CF_AL_data.user.ura_limit = -1;
        rmtest::ResetDatabase();
        SDB_SI_cacheClear();
        rmtest::SetTime(kTow);
        std::map<int, vr_gnss::RinexEph> eph = rmtest::Ephemerides();
        // PRN 28 broadcasts an accuracy of 13 m (URA index 5).
        for (auto& p : eph)
            if (p.first == 28)
                p.second.sv_accuracy = 13.0;
        // The scenario below asks for eight satellites, so fewer than eight loaded ephemerides end
        // the setup here.
        ASSERT_GE(rmtest::LoadEphemerides(eph), 8);
        vr_gnss::FixScenarioSpec spec;
        spec.tow_s = vr_gnss::kFixDayStart + kTow;
        spec.max_sats = 8;
        s = lsqtest::Epoch(spec);
        ASSERT_EQ(s.n, 8);
    }
    // Maps a PRN to its channel index in the scenario, or -1 when the epoch does not contain it.
    int ChannelOf(int prn) const {
        for (int k = 0; k < s.n; ++k)
            if (s.prn[k] == prn)
                return k;
        return -1;
    }
};

TEST_F(Station, UsableChannelsCarryTheEpochsSatellitePositions) {
    const SDB_SI_entry* ch[16];
    // The non-null fill proves that the null pointers expected in slots 8 to 15 are written by the
    // call and are not left over from the stack.
    memset(ch, 0xA5, sizeof ch);
    EXPECT_EQ(NAV_GetAvailChannels(ch, 3), 8);
    EXPECT_EQ(NavState.used_mask, 0x00FF);
    for (int k = 0; k < 16; ++k) {
        if (k >= 8) {
            EXPECT_EQ(ch[k], nullptr);
            continue;
        }
        ASSERT_NE(ch[k], nullptr);
        EXPECT_EQ(ch[k]->prn, s.prn[k]);
        // The database's orbit at the channel's transit against the
        // scenario's own IS-GPS-200 orbit (rotation for the transit aside).
        double d = std::sqrt(std::pow(ch[k]->x - s.entry[k].x, 2) + std::pow(ch[k]->y - s.entry[k].y, 2) +
                             std::pow(ch[k]->z - s.entry[k].z, 2));
        // The earth's rotation during the transit accounts for most of this margin: 7.29e-5 rad/s
        // times about 0.08 s at an orbit radius of 26600 km is roughly 155 m.
        EXPECT_LT(d, 200.0) << "PRN " << s.prn[k];
        // Satellite debug message: whole metres and m/s, pseudorange.
        const uint16_t* m = NAV_DBG_data.kind8;
        // Offsets are in bytes and halved to index 16-bit words. Each channel takes 12 bytes here,
        // so for channel 1 x is at byte 40, word 20, and z at byte 48, word 24. The casts truncate
        // toward zero, which the message must match exactly.
        EXPECT_EQ((int32_t)qbp_get32(m, (28 + 12 * k) / 2), (int32_t)ch[k]->x);
        EXPECT_EQ((int32_t)qbp_get32(m, (36 + 12 * k) / 2), (int32_t)ch[k]->z);
        // Velocities are single 16-bit words with three per channel, so channel 1 has its y
        // component at byte 228, word 114.
        EXPECT_EQ((int16_t)m[(222 + 6 * k) / 2], (int16_t)ch[k]->vy);
        EXPECT_EQ((int32_t)qbp_get32(m, (316 + 4 * k) / 2), (int32_t)MP_PR_data.pseudorange[k]);
    }
    const uint16_t* m = NAV_DBG_data.kind8;
    // Channel 9 has no satellite in this epoch, so its position and pseudorange fields must read
    // zero.
    EXPECT_EQ(qbp_get32(m, (28 + 12 * 9) / 2), 0u);
    EXPECT_EQ(qbp_get32(m, (316 + 4 * 9) / 2), 0u);
    EXPECT_EQ(qbp_get32(m, 4), 5000u);
    EXPECT_EQ(m[6], 1316);
    const double tow = QPOSLIB_DBL_qbp2dbl(&m[8]), sub = QPOSLIB_DBL_qbp2dbl(&m[11]);
    // The message carries the time in milliseconds, while the scenario counts in seconds.
    EXPECT_EQ(tow, (vr_gnss::kFixDayStart + kTow) * 1000.0);
    EXPECT_EQ(sub, 0.0);
}

// A filter whose covariance has shrunk to nothing still reports what
// averaging at rest does not remove: the spread of a single epoch, the
// a-posteriori covariance sigma0^2 (G^T G)^-1 of the used set with
// sigma0^2 the residuals' sum of squares over n - 4 (the small-sample
// factor is exact for eight satellites). Expected from the scenario's
// elevations and azimuths on the ellipsoid normal, inverted here; the
// nominal URA (2 m and more) plays no part.
TEST_F(Station, KalmanAccuracyCarriesTheSingleEpochSpread) {
    const SDB_SI_entry* ch[16];
    ASSERT_EQ(NAV_GetAvailChannels(ch, 3), 8);
    // PRN 28 must really carry the raised URA; otherwise the test could not show that URA leaves
    // the figures alone.
    ASSERT_EQ(ch[ChannelOf(28)]->ura, 5);
    // No argument of NAV_CalcQuality carries satellite directions, so the geometry is put into
    // NavState beforehand.
    NAV_DOP(s.pos, ch, 0x00FF, NavState.dop);
    double q[4][4] = {};
    for (int k = 0; k < 8; ++k) {
        const double el = s.elevation[k], az = s.azimuth[k];
        // One row of G: the north, east and up direction cosines and 1 for the receiver clock.
        // Summing the row products gives G^T G, which Invert4 then replaces by its inverse, so
        // q[0][0], q[1][1] and q[2][2] become the north, east and up factors.
        const double g[4] = {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el), 1.0};
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                q[i][j] += g[i] * g[j];
    }
    lsqtest::Invert4(q);
    KfState kf;
    memset(&kf, 0, sizeof kf);
    // The covariance is a packed lower triangle with element (i, j) at i(i+1)/2 + j, so diagonal 3
    // is at index 9. A variance of 1e-8 is a sigma of 0.1 mm, negligible beside the residual
    // spread.
    for (int i = 0; i < 8; ++i)
        kf.cov[i * (i + 1) / 2 + i] = 1e-8;
    NavState.mode = NAV_MODE_KALMAN;
    // The squares sum to 9.32 and 74.25, which gives variances of 2.33 and 18.5625 over four
    // degrees of freedom. Two different sets show that the figures scale with the residuals.
    const double sets[][8] = {{0.8, -1.1, 0.3, 2.0, -0.5, -1.4, 0.9, -0.6}, {3.0, 3.0, -3.0, 1.5, 0, -6.0, 3.0, 0}};
    for (const auto& r : sets) {
        NavResidualSet rs;
        memset(&rs, 0, sizeof rs);
        double sum = 0.0;
        for (int k = 0; k < 8; ++k) {
            rs.pr_res[k] = r[k];
            sum += r[k] * r[k];
        }
        const double var = sum / (8 - 4);
        SCOPED_TRACE(var);
        NAV_CalcQuality(&kf, &rs, 0x00FF);
        const double* a = NavState.accuracy;
        // The engine's local frame is on the geocentric sphere: within 1 %.
        EXPECT_NEAR(a[0], std::sqrt(var * q[0][0]), 0.01 * a[0]);
        EXPECT_NEAR(a[1], std::sqrt(var * q[1][1]), 0.01 * a[1]);
        EXPECT_NEAR(a[5], std::sqrt(var * q[2][2]), 0.01 * a[5]);
        // 0x23 is bits 0, 1 and 5, matching the three figures compared above; the other validity
        // bits are left open.
        EXPECT_EQ(NavState.accuracy_valid & 0x23, 0x23);
    }
}

// One selection case, applied to channel 2 alone while the other seven channels stay usable.
struct SelCase {
    const char* name;
    uint32_t error;        // channel 2's error word
    uint16_t flags;        // OR-ed into channel 2's flags
    uint16_t age;
    uint16_t control;
    // Bit 0 makes errors in the low 16 bits of the error word reject the channel, bit 1 those in
    // the high 16 bits.
    uint16_t checks;
    bool used;
    uint32_t error_after;
};

TEST_F(Station, ErrorWordsFlagsAndAgeDecide) {
    // Flags 0x2000 and 0x4000 turn into error bits 0x08000000 and 0x4 at age 0, and together into
    // 0x08000004. At age 3 flag 0x2000 is tolerated unless control bit 0x0080 is set. Without
    // checks bit 0 it is not evaluated, so the error word stays zero.
    const SelCase cases[] = {
        {"clean", 0, 0, 1, 0, 3, true, 0},
        {"low half, checks 1", 0x00000100, 0, 1, 0, 1, false, 0x00000100},
        {"low half, checks 2", 0x00000100, 0, 1, 0, 2, true, 0x00000100},
        {"high half, checks 2", 0x00200000, 0, 1, 0, 2, false, 0x00200000},
        {"high half, checks 1", 0x00200000, 0, 1, 0, 1, true, 0x00200000},
        {"flag 0x2000 at age 0", 0, 0x2000, 0, 0, 3, false, 0x08000000},
        {"flag 0x2000 at age 3", 0, 0x2000, 3, 0, 3, true, 0},
        {"flag 0x2000 in re-acquisition", 0, 0x2000, 3, 0x0080, 3, false, 0x08000000},
        {"flag 0x2000 without checks bit 0", 0, 0x2000, 0, 0, 2, true, 0},
        {"flag 0x4000 at age 0", 0, 0x4000, 0, 0, 3, false, 0x4},
        {"both flags at age 0", 0, 0x6000, 0, 0, 3, false, 0x08000004},
    };
    for (const SelCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Flags are OR-ed in and rejections leave error bits behind, so the table is rewritten to
        // keep one case from leaking into the next.
        vr_gnss::WriteFixMeasurements(s);
        uint16_t* e = &MP_QT_data[MP_QT_ENTRY(2)];
        e[MP_QT_W_FLAGS] |= c.flags;
        e[MP_QT_W_AGE] = c.age;
        qbp_put32(MP_QT_data, MP_QT_ENTRY(2) + MP_QT_W_ERROR, c.error);
        NavState.control = c.control;
        // Cleared so that bit 2 can only come from this call.
        NavState.used_mask = 0;
        const SDB_SI_entry* ch[16];
        EXPECT_EQ(NAV_GetAvailChannels(ch, c.checks), c.used ? 8 : 7);
        EXPECT_EQ(ch[2] != nullptr, c.used);
        EXPECT_EQ((NavState.used_mask >> 2) & 1, c.used ? 1 : 0);
        EXPECT_EQ(MP_QT_error(2), c.error_after);
    }
}

TEST_F(Station, UraLimit) {
    const int k = ChannelOf(28);
    ASSERT_GE(k, 0);
    vr_gnss::WriteFixMeasurements(s);
    const SDB_SI_entry* all[16];
    NAV_GetAvailChannels(all, 3);
    ASSERT_NE(all[k], nullptr);
    ASSERT_EQ(all[k]->ura, 5);
    // The limit is inclusive: URA 5 passes a limit of 5 and fails a limit of 4.
    const struct {
        int16_t limit;
        bool used;
    } cases[] = {{-1, true}, {4, false}, {5, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        // The case with limit 4 leaves error bits on the channel, which would also reject it in
        // the following case.
        vr_gnss::WriteFixMeasurements(s);
        CF_AL_data.user.ura_limit = c.limit;
        const SDB_SI_entry* ch[16];
        EXPECT_EQ(NAV_GetAvailChannels(ch, 3), c.used ? 8 : 7);
        EXPECT_EQ(ch[k] != nullptr, c.used);
        // 0x38000 is bits 15, 16 and 17, so the rejection marks both halves of the error word.
        EXPECT_EQ(MP_QT_error((uint16_t)k), c.used ? 0u : 0x38000u);
    }
}

TEST_F(Station, ReportedChannels) {
    // Channel 5 may carry certain errors and still be reported, but only once a fix exists. For
    // mark 0x8000 it also needs a nonzero age and enough signal: 30 dB-Hz passes and 25 does not.
    // The further error bit 0x20 excludes it even then.
    const struct {
        const char* name;
        uint32_t error;
        uint16_t cn0, age, fix_count;
        bool reported;
    } cases[] = {
        {"clean", 0, 40, 1, 0, true},
        {"not used for the position, strong, after a fix", 0x80000000u, 40, 1, 1, true},
        {"not used for the position, before a fix", 0x80000000u, 40, 1, 0, false},
        {"marked 0x8000, strong, after a fix", 0x8000, 30, 1, 1, true},
        {"marked 0x8000, before a fix", 0x8000, 30, 1, 0, false},
        {"marked 0x8000, 25 dB-Hz", 0x8000, 25, 1, 1, false},
        {"marked 0x8000, age 0", 0x8000, 30, 0, 1, false},
        {"marked 0x18000 and 0x20", 0x18020, 30, 1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vr_gnss::WriteFixMeasurements(s, 40.0);
        uint16_t* e = &MP_QT_data[MP_QT_ENTRY(5)];
        e[MP_QT_W_CN0] = c.cn0;
        e[MP_QT_W_AGE] = c.age;
        qbp_put32(MP_QT_data, MP_QT_ENTRY(5) + MP_QT_W_ERROR, c.error);
        NavState.fix_count = c.fix_count;
        // Starts with all bits set, so the call must clear bits 8 to 15 as well. Dropping channel
        // 5 takes 0x20 from 0x00FF and leaves 0x00DF.
        NavState.reported_mask = 0xFFFF;
        const SDB_SI_entry* rep[16];
        EXPECT_EQ(NAV_GetReportedChannels(rep), c.reported ? 8 : 7);
        EXPECT_EQ(NavState.reported_mask, c.reported ? 0x00FF : 0x00DF);
        EXPECT_EQ(rep[5] != nullptr, c.reported);
        EXPECT_EQ(rep[9], nullptr);
    }
}

TEST(FixQuality, Grades) {
    // The e in the labels fits 0.6 * pos_error + 0.4 * vel_figure: 1500 and 100 give 940, 800 and
    // 100 give 520. In the aided rows f is alt_unc, g is resid and h is g / f, so 20 over 5 gives
    // h 4. An alt_unc below 1 grades 10 even with a residual figure of 400.
    const struct {
        const char* name;
        uint16_t cn0;
        double pos_error, vel_figure;
        uint16_t result, mode;
        double alt_unc, resid;
        int16_t quality;
        double pos_error_after;
    } cases[] = {
        {"3-D, e = 940", 40, 1500, 100, 0x0013, 0, 50, 0, 8, 1500},
        {"3-D, weak: 20000 added", 19, 1500, 100, 0x0013, 0, 50, 0, 4, 21500},
        {"3-D, 23 dB-Hz: 10000 added", 23, 500, 0, 0x0013, 0, 50, 0, 6, 10500},
        {"3-D, e = 520", 40, 800, 100, 0x0013, 0, 50, 0, 10, 800},
        {"3-D, small errors", 40, 700, 5000, 0x0013, 0, 50, 0, 10, 700},
        {"3-D, velocity figure dominates", 40, 100, 100000, 0x0013, 0, 50, 0, 2, 100},
        {"3-D, above 60000", 40, 200000, 0, 0x0013, 0, 50, 0, 0, 200000},
        {"aided, alt_unc below 1", 40, 500, 0, 0x0011, 0, 0.5, 400, 10, 500},
        {"aided, g 20, h 2", 40, 500, 0, 0x0011, 0, 10, 20, 10, 500},
        {"aided, g 20, h 4", 40, 500, 0, 0x0011, 0, 5, 20, 8, 500},
        {"aided, g 40, h 4", 40, 500, 0, 0x0011, 0, 10, 40, 8, 500},
        {"aided, g 80, h 8", 40, 500, 0, 0x0011, 0, 10, 80, 2, 500},
        {"aided, g 120, h 1.2", 40, 500, 0, 0x0011, 0, 100, 120, 4, 500},
        {"aided, g 200, h 0.5", 40, 500, 0, 0x0011, 0, 400, 200, 4, 500},
        {"aided, g 400, h 0.8", 40, 500, 0, 0x0011, 0, 500, 400, 0, 500},
        {"aided, no fix yet, f 50 g 90", 40, 500, 0, 0x0011, 0x0001, 50, 90, 10, 500},
        {"aided, no fix yet, h 1", 40, 500, 0, 0x0011, 0x0001, 200, 200, 6, 500},
        {"aided, no fix yet, h 3", 40, 500, 0, 0x0011, 0x0001, 100, 300, 2, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The call writes pos_error and quality back into NavState, so every row needs a fresh
        // state.
        NAV_resetState(&NavState);
        memset(MP_QT_data, 0, sizeof MP_QT_data);
        MP_QT_data[MP_QT_ENTRY(3) + MP_QT_W_CN0] = c.cn0;
        MP_QT_data[MP_QT_ENTRY(4) + MP_QT_W_CN0] = 50;   // not used
        // Channels 0 and 3 are used. Channel 0 has C/N0 zero, yet rows with 40 on channel 3 get no
        // penalty, so the strongest used channel decides. Channel 4 is outside the mask; counting
        // its 50 would hide the weak-signal rows.
        NavState.used_mask = 0x0009;
        NavState.pos_error = c.pos_error;
        NavState.vel_figure = c.vel_figure;
        NavState.mode = c.mode;
        NavState.alt_unc = c.alt_unc;
        NavState.resid_figure = c.resid;
        EXPECT_EQ(NAV_FixQuality(&NavState, c.result), c.quality);
        EXPECT_EQ(NavState.quality, c.quality);
        // The weak-signal penalty stays in the state: 1500 becomes 21500 at 19 dB-Hz.
        EXPECT_EQ(NavState.pos_error, c.pos_error_after);
    }
}

// Supplies a Kalman state with simple variances, so the expected figures follow by hand. Velocity
// and residuals start at zero and are set by each test as needed.
struct KalmanAccuracy : ::testing::Test {
    KfState kf;
    NavResidualSet rs;
    void SetUp() override {
        NAV_resetState(&NavState);
        NavState.mode = NAV_MODE_KALMAN;
        memset(&kf, 0, sizeof kf);
        memset(&rs, 0, sizeof rs);
        // P: north 4, north rate 0.25, east 9, east rate 0.16, up 16,
        // up rate 0.36; north-east covariance 3, rate covariance 0.1.
        auto set = [&](int i, int j, double v) { kf.cov[i * (i + 1) / 2 + j] = v; };
        set(0, 0, 4.0);
        set(1, 1, 0.25);
        set(2, 2, 9.0);
        set(3, 3, 0.16);
        set(4, 4, 16.0);
        set(5, 5, 0.36);
        set(2, 0, 3.0);
        set(3, 1, 0.1);
    }
    // n channels with residual r and Doppler residual d.
    uint16_t Residuals(int n, double r, double d) {
        uint16_t mask = 0;
        for (int k = 0; k < n; ++k) {
            // Alternating signs leave every square at r * r, so the mean square is the same for
            // any n.
            rs.pr_res[k] = (k % 2) ? -r : r;
            rs.dr_res[k] = d;
            mask |= (uint16_t)(1u << k);
        }
        // If the mask were ignored, this residual would swamp all the figures. Slot n must
        // therefore exist in the array.
        rs.pr_res[n] = 1000.0;   // outside the mask
        return mask;
    }
};

TEST_F(KalmanAccuracy, FiguresWithTheSmallSampleFactor) {
    // The factor equals n / (n - 4) in integer division: 7 / 3 gives 2 and 9 / 5 gives 1. Four
    // channels leave no redundancy and take 1.
    const struct {
        int n;
        double factor;
    } cases[] = {{4, 1}, {5, 5}, {6, 3}, {7, 2}, {8, 2}, {9, 1}, {12, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        kf.vel_n = 3.0;
        kf.vel_e = 4.0;
        uint16_t mask = Residuals(c.n, 2.0, 0.5);
        NAV_CalcQuality(&kf, &rs, mask);
        // Mean squares of the residuals, 2.0 squared for position and 0.5 squared for rates, each
        // times the factor. With five channels they become 20 and 1.25.
        const double s = 4.0 * c.factor, s2 = 0.25 * c.factor;
        const double* a = NavState.accuracy;
        EXPECT_EQ(NavState.accuracy_valid, 0x7F);
        EXPECT_NEAR(a[0], std::sqrt(4.0 * s), 1e-12);
        EXPECT_NEAR(a[1], std::sqrt(9.0 * s), 1e-12);
        EXPECT_NEAR(a[2], 3.0 / (std::sqrt(4.0 * s) * std::sqrt(9.0 * s)), 1e-12);
        EXPECT_NEAR(a[3], std::sqrt((0.25 * 9 + 0.16 * 16 + 12 * 0.1) * s2 / 25.0), 1e-12);
        // Velocity 3 north and 4 east makes the squared speed 25. The heading variance is divided
        // by the square of that, 625, and its root converted from radians to degrees.
        EXPECT_NEAR(a[4], std::sqrt((0.25 * 16 + 0.16 * 9 - 12 * 0.1) * s2 / 625.0) * 57.29577951308232, 1e-9);
        EXPECT_NEAR(a[5], std::sqrt(16.0 * s), 1e-12);
        EXPECT_NEAR(a[6], std::sqrt(0.36 * s2), 1e-12);
    }
}

// At zero horizontal speed the speed and heading figures have no
// direction: they are neither computed nor valid, and nothing is NaN.
TEST_F(KalmanAccuracy, ZeroVelocityLeavesSpeedAndHeadingUnset) {
    // Marker values that must survive the call, showing that the two figures are not written.
    NavState.accuracy[3] = 7.0;
    NavState.accuracy[4] = 33.0;
    uint16_t mask = Residuals(6, 2.0, 0.5);
    NAV_CalcQuality(&kf, &rs, mask);
    // 0x7F without bits 3 and 4, the speed and heading figures.
    EXPECT_EQ(NavState.accuracy_valid, 0x67);
    EXPECT_EQ(NavState.accuracy[3], 7.0);
    EXPECT_EQ(NavState.accuracy[4], 33.0);
    for (double v : NavState.accuracy)
        EXPECT_TRUE(std::isfinite(v));
}

TEST_F(KalmanAccuracy, LimitsAndLeastSquaresMode) {
    kf.vel_n = 1e-3;
    kf.vel_e = 0.0;
    kf.cov[0] = 1e12;     // north huge
    // Index 14 is diagonal 4 of the packed triangle, 4 * 5 / 2 + 4, the up variance.
    kf.cov[14] = 0.0;     // altitude zero
    uint16_t mask = Residuals(9, 2.0, 0.5);
    NAV_CalcQuality(&kf, &rs, mask);
    const double* a = NavState.accuracy;
    // The unlimited value would be sqrt(1e12 * 4), or 2e6.
    EXPECT_EQ(a[0], 99999.9);
    EXPECT_EQ(a[5], 0.1);
    EXPECT_LE(a[2], 0.99);
    // At 1 mm/s north the formula gives sqrt(0.16 * 1e-6 * 0.25 / 1e-12) = 200 rad, far above the
    // cap of 360 degrees.
    EXPECT_EQ(a[4], 360.0);
    EXPECT_GE(a[3], 0.1);

    // Least squares: nothing valid, the figures kept as they are.
    NavState.mode = NAV_MODE_LSQ;
    // Both values lie outside the range 0.1 to 99999.9, so finding them unchanged shows that the
    // limits are not applied in this mode either.
    NavState.accuracy[0] = 0.0;
    NavState.accuracy[1] = 1e9;
    NAV_CalcQuality(&kf, &rs, mask);
    EXPECT_EQ(NavState.accuracy_valid, 0);
    EXPECT_EQ(NavState.accuracy[0], 0.0);
    EXPECT_EQ(NavState.accuracy[1], 1e9);
}

TEST(FixQuality, UncertaintyAndMask) {
    const double hor[3] = {144.0, 0.0, 2.0}, ver[3] = {9.0, 0.0, 1.0};
    // The result is the root of the first horizontal element, 144; the vertical 9 does not enter.
    EXPECT_EQ(NAV_Cov2Unc(hor, ver), 12.0);
    const double neg[3] = {-1e-9, 0.0, 0.0};
    // A variance slightly below zero, as rounding can produce, must yield 0 and not NaN.
    EXPECT_EQ(NAV_Cov2Unc(neg, ver), 0.0);
    // Exclusions of channels that are not in the used mask change nothing.
    const struct {
        // In the second row only bit 4 is both used and excluded, so 0x00F0 becomes 0x00E0. A
        // plain exclusive-or would wrongly switch on bits 8 to 11.
        uint16_t used, excl, out;
    } cases[] = {{0x00FF, 0x0003, 0x00FC}, {0x00F0, 0x0F10, 0x00E0}, {0x0000, 0xFFFF, 0x0000}};
    for (const auto& c : cases)
        EXPECT_EQ(NAV_MaskWithout(c.used, c.excl), c.out);
}

}  // namespace
