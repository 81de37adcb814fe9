// Aiding block, pre-RAIM screens, satellite failure tracking and the RAIM
// test of the least-squares position (identification against the textbook
// w-test on the geometry of station 0759).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fix_scenario.h"
#include "mp_qt.h"
#include "nav_aiding.h"
#include "nav_config.h"
#include "nav_geometry.h"
#include "nav_kalman.h"
#include "nav_state.h"
#include "qbp_msg.h"
#include "qposlib.h"
#include "rm_nv.h"
#include "rm_xo.h"
#include "sdb_core.h"
#include "ud_tm.h"
#include "ud_up.h"
#include "ud_uv.h"

namespace {

// VR_SHARED_DIR has to be a string macro set by the build. The ephemeris file name is appended
// directly, so the trailing slash must stay.
const std::string kData = std::string(VR_SHARED_DIR) + "/data/gnss/";

// ------------------------------------------------------------ subraim

struct SubCase {
    // One call of nav_subraim. Both masks and the expected result use bit k for channel k,
    // matching index k of the residual array.
    const char* what;
    uint16_t valid, trusted;
    double res[8];
    uint16_t expected;
};

TEST(NavSubraim, KeepsTrustedSmallAndEnoughChannels) {
    // The rows pin three rules. Trusted channels stay whatever their residual, candidates below
    // the inner limit stay, and if that gives fewer than four channels the smallest candidates
    // fill up to four, provided they are below the outer limit. In the third row channels 0 and 1
    // are trusted and only channel 5 (10) is inside 50, so channel 3 (60) is added before 65 and
    // 70, giving 0x2B. In the first row 300 exceeds the outer limit, so only three remain.
    const SubCase cases[] = {
        {"no trusted: smallest three below outer", 0x0F, 0, {10, 60, -70, 300}, 0x07},
        {"four trusted: only candidates below inner", 0xFF, 0x0F, {500, -500, 0, 0, 10, -60, 150, 300}, 0x1F},
        {"two trusted: raised to two candidates", 0x3F, 0x03, {0, 0, 70, 60, 65, -10}, 0x2B},
        {"ties keep channel order", 0x3F, 0, {60, -60, 60, 60, 60, 10}, 0x27},
        {"channels not valid take no part", 0x1E, 0, {1, 300, 90, 80, 70}, 0x1C},
    };
    for (const SubCase& c : cases) {
        // The unused channels keep a residual of zero, the smallest possible magnitude, so a
        // selection that ignored the valid mask would pick them and fail the comparison.
        double r[16] = {0};
        for (int k = 0; k < 8; ++k)
            r[k] = c.res[k];
        // The outer limit of 200 is passed before the inner limit of 50. Swapping them would
        // change which candidates are kept outright and which only fill up the count.
        EXPECT_EQ(nav_subraim(c.valid, c.trusted, r, 200.0, 50.0), c.expected) << c.what;
    }
}

// ------------------------------------------------------------ pre-RAIM

struct PreCase {
    // Only channel 5 and the prior differ between rows. The other six channels are strong and
    // broadcast in each row, so a changed mask comes from the column that was varied.
    const char* what;
    uint8_t cn0_ch5;
    int32_t source_ch5;
    double hor_var;   // prior's horizontal variance, 0: no prior
    uint16_t pr_keep;
};

TEST(NavPreRaim, StrongBroadcastChannelsAreTrusted) {
    // Channels 5 and 6 carry pseudorange residuals of 100 and 120. Without a prior neither passes
    // the limits, so channel 5 survives only when trusted: 0x3F against 0x1F. A variance of 25
    // gives an inner limit of 150 that admits both (0x7F), while a variance of 1 gives 30 and
    // admits neither.
    const PreCase cases[] = {
        // Trusted: strong channels without the largest pseudorange (6) and
        // Doppler (0) residuals; channel 5 passes on trust alone.
        {"channel 5 strong", 40, 0, 0.0, 0x3F},
        {"channel 5 weak", 29, 0, 0.0, 0x1F},
        {"channel 5 not broadcast", 40, 3, 0.0, 0x1F},
        {"prior widens the limits", 29, 0, 25.0, 0x7F},   // inner 150 m
        {"prior narrows the limits", 29, 0, 1.0, 0x1F},   // inner 30 m
    };
    for (const PreCase& c : cases) {
        std::memset(MP_QT_data, 0, sizeof(MP_QT_data));
        // The table holds pointers into this array, so the entries must outlive the calls below.
        // Channels 7 to 15 stay null and are not in the valid mask.
        SDB_SI_entry entries[7];
        const SDB_SI_entry* table[16] = {nullptr};
        NavResidualSet rs{};
        const double pr[7] = {1, 2, 3, -4, 5, 100, 120};
        for (int k = 0; k < 7; ++k) {
            entries[k] = SDB_SI_entry();
            entries[k].prn = (uint16_t)(k + 1);
            entries[k].source_type = k == 5 ? c.source_ch5 : 0;
            table[k] = &entries[k];
            // The measurement entry carries the same PRN as the orbit entry of its channel, so
            // both tables describe one satellite.
            MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_FLAGS] = (uint16_t)(k + 1);
            MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_CN0] = k == 5 ? c.cn0_ch5 : 45;
            rs.pr_res[k] = pr[k];
            // Channel 0 gets the largest Doppler residual in magnitude, which costs it its trust.
            // Its pseudorange residual of 1 still lets it through the pseudorange screen.
            rs.dr_res[k] = k == 0 ? -0.2 : 0.1;
            rs.valid = (uint16_t)(rs.valid | (1u << k));
        }
        NavAidBlock prior{};
        prior.hor_cov[0] = c.hor_var;
        prior.hor_cov[2] = 0.0;
        // The start values are patterns that no row expects, so a screen that leaves its output
        // unwritten fails the comparison.
        uint16_t pr_keep = 0xDEAD, dr_keep = 0xBEEF;
        // The last argument selects the screens: 3 runs both, and 1, used further down, runs the
        // pseudorange screen alone. A row without a variance passes a null prior rather than a
        // block of zeros.
        EXPECT_EQ(NAV_PreRAIM2(table, &rs, c.hor_var > 0.0 ? &prior : nullptr, &pr_keep, &dr_keep, 3), 0);
        EXPECT_EQ(pr_keep, c.pr_keep) << c.what;
        if (c.hor_var == 0.0) {
            // Without a prior the Doppler residuals of 0.1 and 0.2 lie inside the default limits,
            // so all seven channels pass, trusted or not.
            EXPECT_EQ(dr_keep, 0x7F) << c.what;
        } else {
            // Zero velocity variance: only the trusted channels pass the Doppler screen.
            EXPECT_EQ(dr_keep, c.cn0_ch5 >= 30 ? 0x3E : 0x1E) << c.what;
        }
        // Only the asked screens write their mask.
        uint16_t only = 0x1234;
        // The Doppler output is given a marker value that must survive, since callers may pass a
        // mask they still need when they ask for one screen.
        NAV_PreRAIM2(table, &rs, nullptr, &pr_keep, &only, 1);
        EXPECT_EQ(only, 0x1234);
    }
}

// ------------------------------------------------------------ covariance states

TEST(NavAiding, CovarianceStatePropagationAndLimits) {
    // The three numbers are position variance, covariance and velocity variance. The first row
    // traces the formulas: 100 + 2 * (-50) + 4 = 4, then 0.95 * (-50 + 4) = -43.7, then 0.95 *
    // 0.95 * 4 + 400 = 403.61. The noise q is added once per call and not scaled by dt: with dt =
    // 2 and c = 1 the fourth row goes from 9000 to 9400. The covariance is clipped on both sides,
    // the variances at their upper limits.
    struct {
        double in[3], dt, c, q;
        const double* limits;
        double out[3];
    } cases[] = {
        {{100, -50, 4}, 1.0, 0.95, 400.0, HorCovLimits, {4, -43.7, 403.61}},
        {{0, -3e9, 0}, 1.0, 0.95, 400.0, HorCovLimits, {-6e9, -2003750834.2789245, 400}},
        {{0, 3e9, 0}, 1.0, 0.95, 400.0, HorCovLimits, {6e9, 2003750834.2789245, 400}},
        {{1.21e18 - 1e9, 1e9, 9000}, 2.0, 1.0, 400.0, HorCovLimits, {1.21e18, 1e9 + 18000, 9400}},
        {{10, 2, 200}, 0.5, 0.95, 4.0, VerCovLimits, {62, 96.9, 100}},
    };
    for (const auto& c : cases) {
        // The propagation works in place, so each row runs on its own copy and the inputs stay
        // readable.
        double cov[3] = {c.in[0], c.in[1], c.in[2]};
        nav_prop2stateCov(cov, c.dt, c.c, c.q, c.limits);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(cov[i], c.out[i], 1e-9 * std::fabs(c.out[i]) + 1e-12) << i;
    }
}

// ------------------------------------------------------------ altitude uncertainty

class NavAltUnc : public ::testing::Test {
protected:
    // Some tests call this again for each row, so it has to restore all the globals that the
    // altitude code reads: navigation state, stored fix, configuration and current time.
    void SetUp() override {
        NAV_resetState(&NavState);
        std::memset(&RM_NV_data, 0, sizeof(RM_NV_data));
        std::memset(&CF_AL_data, 0, sizeof(CF_AL_data));
        // 40000 does not fit a signed 16-bit number and would come back as -25536, so the expected
        // 40000.0 shows which reading is used.
        CF_AL_data.alt_aiding = 40000;   // read unsigned
        UD_TM_data.current.week = 1316;
        // 518400 s is exactly six days into the week, far enough from the week change that the
        // ages of up to 7201 s below stay inside the same week.
        UD_TM_data.current.tow_ms = 518400000u;
    }
    // A validated flash copy of the last good fix at station 0759.
    void Lgf(uint16_t week, uint32_t tow_ms, double alt_unc) {
        // The copy counts as a last good fix through several marks together: flash selected, flash
        // valid, and the time and position bits in its validity word.
        RM_NV_data.selected = RM_NV_SEL_FLASH;
        RM_NV_data.flags = RM_NV_F_FSH_VALID;
        uint16_t* f = RM_NV_data.flash;
        f[RM_NV_FLASH_VALIDITY_WORD] = RM_NV_VALID_TIME | RM_NV_VALID_POS;
        // The flash image consists of 16-bit words, so each 32-bit coordinate fills two of them
        // and the next starts at + 2 and + 4. The cast through int32_t keeps the two's complement
        // pattern of the negative X.
        qbp_put32(f, RM_NV_FSH_W_X, (uint32_t)(int32_t)-3976220);
        qbp_put32(f, RM_NV_FSH_W_X + 2, (uint32_t)(int32_t)3382373);
        qbp_put32(f, RM_NV_FSH_W_X + 4, (uint32_t)(int32_t)3652513);
        qbp_put32(f, RM_NV_FSH_W_TOW, tow_ms);
        f[RM_NV_FSH_W_WEEK] = week;
        // The uncertainty is stored as a double in the word format of the image, so it spans
        // several words from this address. The tests use 7.5, which the encoding has to return
        // exactly for the comparisons below.
        QPOSLIB_DBL_dbl2qbp(&f[RM_NV_FSH_W_ALT_UNC], alt_unc);
    }
};

TEST_F(NavAltUnc, FromEnvelopeLastGoodFixAgeOrWindow) {
    // The fallback for when the age of the last good fix cannot be used. The stored 7.5 is still
    // added to it whenever such a fix exists.
    const double window = 2000.0 + 60.0;
    const uint32_t now = 518400000u;
    // The age is truncated to whole seconds and then mapped in steps: 10999 ms counts as 10 s and
    // gives 10, while 11 s already gives 20. In the week-change row the fix lies 11 s before the
    // end of week 1315 and the current time is 0 in week 1316. An age above 7200 s, a gap of two
    // weeks or a fix later than now falls back to the window.
    struct {
        const char* what;
        int lgf;   // 0 none, 1 present
        uint16_t week;
        uint32_t tow_ms;
        uint32_t now_ms;
        double expected;
    } cases[] = {
        {"65 s old", 1, 1316, now - 65000u, now, 100.0 + 7.5},
        {"10 s old", 1, 1316, now - 10999u, now, 10.0 + 7.5},
        {"7200 s old", 1, 1316, now - 7200000u, now, 1500.0 + 7.5},
        {"7201 s old", 1, 1316, now - 7201000u, now, window + 7.5},
        {"previous week, 11 s", 1, 1315, 604800000u - 11000u, 0u, 20.0 + 7.5},
        {"two weeks earlier", 1, 1314, now, now, window + 7.5},
        {"fix later than now", 1, 1316, now + 1000u, now, window + 7.5},
        {"no last good fix", 0, 0, 0, now, window},
    };
    for (const auto& c : cases) {
        // Clears what the row before left behind. The last row relies on this, because it must
        // find no stored fix although all the earlier rows wrote one.
        SetUp();
        if (c.lgf)
            Lgf(c.week, c.tow_ms, 7.5);
        // Has to follow SetUp, which puts the time of week back to its default.
        UD_TM_data.current.tow_ms = c.now_ms;
        NavAidBlock block{};
        block.alt_aid = 123.0;
        nav_prop_altitudeUnc(&NavState, &block);
        EXPECT_DOUBLE_EQ(NavState.alt_unc, c.expected) << c.what;
        // With a stored fix the altitude aid keeps its preset 123. Without one it is replaced by
        // the configured altitude.
        EXPECT_EQ(block.alt_aid, c.lgf ? 123.0 : 40000.0) << c.what;
    }
    // After a fix the envelope of fix altitudes.
    SetUp();
    // This stored fix alone would give 107.5 by the table above, so the expected 130.5 - 100.0 =
    // 30.5 proves that the envelope takes precedence.
    Lgf(1316, 518400000u - 65000u, 7.5);
    // The choice between envelope and stored fix hangs on this mode bit, which has to be cleared
    // after SetUp has reset the state.
    NavState.mode = (uint16_t)(NavState.mode & ~NAV_MODE_NO_FIX_YET);
    NavState.alt_env_high = 130.5;
    NavState.alt_env_low = 100.0;
    NavAidBlock block{};
    nav_prop_altitudeUnc(&NavState, &block);
    EXPECT_DOUBLE_EQ(NavState.alt_unc, 30.5);
}

// ------------------------------------------------------------ aiding propagation

TEST(NavAiding, PropagatesTheUserPositionAndVelocity) {
    NAV_resetState(&NavState);
    NavState.mode = (uint16_t)(NavState.mode & ~NAV_MODE_NO_FIX_YET);
    std::memset(&CF_AL_data, 0, sizeof(CF_AL_data));
    CF_AL_data.user.dr_speed_decay = 0.95;
    xo = RM_XO_DATA();
    // A negative offset becomes a positive drift. In metres per second it is 120 Hz times the L1
    // wavelength of about 0.1903 m, or 22.8, and the uncertainty of 50 Hz becomes 9.5.
    xo.offset = -120;
    xo.uncertainty = 50;
    UD_position p{};
    p.x = vr_gnss::kFixStation[0];
    p.y = vr_gnss::kFixStation[1];
    p.z = vr_gnss::kFixStation[2];
    // The order matters: the sines and cosines are computed from latitude and longitude, and the
    // velocity conversion further down uses them.
    UD_UP_calcLlaFromXyz(&p);
    UD_UP_calcSinCosFromLla(&p);
    // Assigns only the base part of UD_UP_data, so the members that the derived type adds keep
    // their values.
    static_cast<UD_position&>(UD_UP_data) = p;
    UD_velocity v{};
    v.vel_n = 3.0;
    v.vel_e = -4.0;
    v.vel_u = 0.5;
    UD_UV_calcXyzFromNeu(&v, &p);
    UD_UV_data = v;
    NavAidBlock b{};
    NAV_InitAiding(&b);
    EXPECT_EQ(b.hor_cov[0], HorCovLimits[0]);
    // The initial vertical velocity variance is the covariance limit at index 1, not the variance
    // limit at index 2. The first propagation then clips it to index 2, which the last check of
    // this test expects.
    EXPECT_EQ(b.ver_cov[2], VerCovLimits[1]);
    const double dt = 2.0;
    NAV_Aiding(&NavState, &b, dt);
    // The position moves with the full velocity. The decay of 0.95 applies only to the velocity
    // handed on, so the altitude gains 0.5 * 2 = 1 m while the climb aid becomes 0.475.
    EXPECT_NEAR(b.pos[0], p.x + v.vx * dt, 1e-9);
    EXPECT_NEAR(b.pos[1], p.y + v.vy * dt, 1e-9);
    EXPECT_NEAR(b.pos[2], p.z + v.vz * dt, 1e-9);
    EXPECT_NEAR(b.alt_aid, p.alt + 1.0, 1e-9);
    EXPECT_EQ(b.clock, 0.0);
    EXPECT_NEAR(b.drift, 120.0 * 299792458.0 / 1575420000.0, 1e-9);
    EXPECT_NEAR(b.drift_unc, 50.0 * 299792458.0 / 1575420000.0, 1e-9);
    EXPECT_NEAR(b.climb_aid, 0.95 * 0.5, 1e-12);
    // The decayed velocity in ECEF at the propagated position: its up
    // component on the ellipsoid normal there and its magnitude.
    double lat, lon, h;
    // The vertical is taken at the propagated position and not at the starting one, because the
    // velocity is turned back to ECEF there.
    vr_gnss::FixEcefToGeodetic(b.pos, &lat, &lon, &h);
    const double up[3] = {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
    EXPECT_NEAR(b.vel[0] * up[0] + b.vel[1] * up[1] + b.vel[2] * up[2], 0.95 * 0.5, 1e-9);
    // The decay scales all three components alike, so the speed is 0.95 * 5.025, about 4.77 m/s.
    // Together with the vertical check this also fixes the horizontal speed.
    EXPECT_NEAR(std::sqrt(b.vel[0] * b.vel[0] + b.vel[1] * b.vel[1] + b.vel[2] * b.vel[2]),
                0.95 * std::sqrt(9.0 + 16.0 + 0.25), 1e-9);
    // Horizontal state from its reset values: position clipped, velocity
    // variance clipped from the covariance limit.
    EXPECT_EQ(b.hor_cov[0], HorCovLimits[0]);
    EXPECT_EQ(b.hor_cov[2], HorCovLimits[2]);
    EXPECT_EQ(b.ver_cov[2], VerCovLimits[2]);
}

TEST(NavAiding, ConfigureStoresTheModeAndReconfiguresTheFilter) {
    NAV_resetState(&NavState);
    UD_position p{};
    p.x = vr_gnss::kFixStation[0];
    p.y = vr_gnss::kFixStation[1];
    p.z = vr_gnss::kFixStation[2];
    UD_velocity v{};
    const double clock3[3] = {0, 0, 0};
    // This first call runs before the test attaches a filter, so the mode and the oscillator
    // figure are stored first and the filter is created afterwards.
    EXPECT_EQ(NAV_configure(&NavState, 1, 500), 0);
    NavState.kalman = KF_InitKalman(1, 500, &p, &v, clock3);
    EXPECT_EQ(NavState.kalman->config, &KF_config_GENERIC);
    // Mode 2 is refused as a whole. Mode, oscillator figure and filter configuration must all keep
    // their old values, including the otherwise acceptable 3000.
    EXPECT_EQ(NAV_configure(&NavState, 2, 3000), -1);
    EXPECT_EQ(NavState.nav_mode, 1u);
    EXPECT_EQ(NavState.tcxo_ppb, 500);
    EXPECT_EQ(NavState.kalman->config, &KF_config_GENERIC);
    EXPECT_EQ(NAV_configure(&NavState, 1, 3000), 0);
    EXPECT_EQ(NavState.kalman->config, &KF_config_GENERIC_HIGHPPB);
    // The pedestrian mode outranks the oscillator figure: 3000 ppb selected the high-ppb set in
    // mode 1 but has no say here.
    EXPECT_EQ(NAV_configure(&NavState, 0, 3000), 0);
    EXPECT_EQ(NavState.nav_mode, 0u);
    EXPECT_EQ(NavState.tcxo_ppb, 3000);
    EXPECT_EQ(NavState.kalman->config, &KF_config_PEDESTRIAN);
    // NavState is global and outlives the test, so the filter is detached to keep later tests from
    // reconfiguring it.
    NavState.kalman = nullptr;
}

// ------------------------------------------------------------ satellite failure tracking

class NavSvFail : public ::testing::Test {
protected:
    // Builds six channels with PRN 10 to 15, where only channel 5 has a non-broadcast orbit. The
    // age of 5 marks established tracks, since age 0 means a new one. The failure table is not
    // touched here, so a test that repeats SetUp has to clear it separately.
    void SetUp() override {
        NAV_resetState(&NavState);
        std::memset(MP_QT_data, 0, sizeof(MP_QT_data));
        DB_setMaskSuspect(0);
        for (int k = 0; k < 6; ++k) {
            e_[k] = SDB_SI_entry();
            e_[k].prn = (uint16_t)(10 + k);
            e_[k].source_type = k == 5 ? 3 : 0;
            table_[k] = &e_[k];
            MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_FLAGS] = (uint16_t)(10 + k);
            MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_AGE] = 5;
            rs_.pr_res[k] = 1.0 + 0.5 * k;
            rs_.valid = (uint16_t)(rs_.valid | (1u << k));
        }
    }
    // Runs n epochs with one residual on channel 5. The valid-fix bit is set before each update
    // because an epoch without it does not move the counters.
    void Fixes(int n, double res5, uint16_t used) {
        rs_.pr_res[5] = res5;
        for (int i = 0; i < n; ++i) {
            NavState.mode = NAV_MODE_FIX_VALID;
            NAV_SV_fail_update(&table_fail_, used, table_, &rs_);
        }
    }
    SDB_SI_entry e_[6];
    const SDB_SI_entry* table_[16] = {nullptr};
    NavResidualSet rs_{};
    NAV_SVFAIL_TABLE table_fail_{};
};

TEST_F(NavSvFail, SevenLargeResidualsMarkANonBroadcastOrbitSuspect) {
    // The database mask is indexed by satellite, with PRN n at bit n - 1, while the mask from
    // NAV_SV_fail_get_mask is indexed by channel. PRN 15 is therefore 0x4000 in one and 0x0020 in
    // the other.
    const uint32_t bit = 1u << (15 - 1);   // PRN 15 on channel 5
    // Channel 5 excluded from a fix of five: tested; 600 m counts up.
    Fixes(6, 600.0, 0x1F);
    EXPECT_EQ(table_fail_.count[5], 6);
    EXPECT_EQ(DB_getMaskSuspect() & bit, 0u);
    EXPECT_EQ(NAV_SV_fail_get_mask(&table_fail_, table_), 0);
    // Six plus three would be nine, but the counter stops at 7, the value at which the satellite
    // is marked. The cap bounds how many small residuals it takes to clear the mark again.
    Fixes(3, 600.0, 0x1F);
    EXPECT_EQ(table_fail_.count[5], 7);
    EXPECT_EQ(DB_getMaskSuspect(), bit);
    EXPECT_EQ(NAV_SV_fail_get_mask(&table_fail_, table_), 0x0020);
    // Residuals between the limits change nothing; small ones count down.
    Fixes(2, 300.0, 0x1F);
    EXPECT_EQ(table_fail_.count[5], 7);
    // Seven minus six leaves 1, and the mark stays. It is set at 7 and removed only at 0, so a
    // satellite close to the limit does not flicker in and out.
    Fixes(6, 10.0, 0x1F);
    EXPECT_EQ(table_fail_.count[5], 1);
    EXPECT_EQ(DB_getMaskSuspect(), bit);
    Fixes(1, 10.0, 0x1F);
    EXPECT_EQ(table_fail_.count[5], 0);
    EXPECT_EQ(DB_getMaskSuspect(), 0u);
}

TEST_F(NavSvFail, IncoherentOrTooSmallFixesCountNothing) {
    // Each row differs from the counting case, five channels used with a valid fix, in one
    // respect. With 0x3F the outlier is part of the solution, so its residual says nothing
    // reliable about which satellite is at fault.
    struct {
        const char* what;
        uint16_t used;
        uint16_t mode;
        int16_t count;
    } cases[] = {
        {"six used with the outlier: incoherent", 0x3F, NAV_MODE_FIX_VALID, 0},
        {"four used", 0x0F, NAV_MODE_FIX_VALID, 0},
        {"no valid fix", 0x1F, 0, 0},
        {"five used", 0x1F, NAV_MODE_FIX_VALID, 1},
    };
    for (const auto& c : cases) {
        SetUp();
        // SetUp leaves the failure table alone, so without this line a count from one row would
        // carry over into the next.
        table_fail_ = NAV_SVFAIL_TABLE();
        rs_.pr_res[5] = 600.0;
        NavState.mode = c.mode;
        NAV_SV_fail_update(&table_fail_, c.used, table_, &rs_);
        EXPECT_EQ(table_fail_.count[5], c.count) << c.what;
    }
}

TEST_F(NavSvFail, FreshTrackAndTimeout) {
    const uint32_t bit = 1u << (15 - 1);
    // Besides PRN 15 this marks PRN 1, which no channel tracks. It shows later that the timeout
    // clears the entire mask and not just the tracked satellites.
    DB_setMaskSuspect(bit | 1u);
    // A new track of a suspect PRN starts at 7; of another PRN at 0.
    MP_QT_data[MP_QT_ENTRY(5) + MP_QT_W_AGE] = 0;
    MP_QT_data[MP_QT_ENTRY(4) + MP_QT_W_AGE] = 0;
    table_fail_.count[4] = 3;
    // Asking for the mask also updates the counters: new tracks are initialised here. PRN 15
    // starts at the full 7 and PRN 14 loses its leftover 3.
    EXPECT_EQ(NAV_SV_fail_get_mask(&table_fail_, table_), 0x0020);
    EXPECT_EQ(table_fail_.count[5], 7);
    EXPECT_EQ(table_fail_.count[4], 0);
    // A broadcast orbit of a suspect PRN clears its counter.
    e_[5].source_type = 0;
    // Channel 5 still has age 0 and a suspect PRN, so the broadcast orbit has to win over the
    // new-track rule that would set 7. The database mark itself stays, as the check after 99
    // epochs shows.
    table_fail_.count[5] = 4;
    EXPECT_EQ(NAV_SV_fail_get_mask(&table_fail_, table_), 0);
    EXPECT_EQ(table_fail_.count[5], 0);
    // 100 epochs without a usable fix drop every mark.
    table_fail_.count[5] = 7;
    // One epoch short of the limit, so the marks must still be there afterwards. Mode and status
    // are set again for each update.
    for (int i = 0; i < 99; ++i) {
        NavState.mode = 0;
        NavState.status = 0x0004;
        NAV_SV_fail_update(&table_fail_, 0x1F, table_, &rs_);
    }
    EXPECT_EQ(table_fail_.nofix_epochs, 99);
    EXPECT_EQ(DB_getMaskSuspect(), bit | 1u);
    NavState.status = 0x0001;   // no failure bit: not counted
    NAV_SV_fail_update(&table_fail_, 0x1F, table_, &rs_);
    EXPECT_EQ(table_fail_.nofix_epochs, 99);
    // Another failure bit also counts, which makes this the hundredth epoch. The skipped epoch
    // before it neither advanced nor reset the count.
    NavState.status = 0x4000;
    NAV_SV_fail_update(&table_fail_, 0x1F, table_, &rs_);
    EXPECT_EQ(DB_getMaskSuspect(), 0u);
    EXPECT_EQ(table_fail_.count[5], 0);
    EXPECT_EQ(table_fail_.nofix_epochs, 0);
}

// ------------------------------------------------------------ RAIM

// Dense inverse by Gauss-Jordan elimination.
void Invert(int n, double* a, double* inv) {
    // The matrix a is reduced to the identity in place and is lost to the caller, while the same
    // row operations turn inv into the inverse. It needs a nonsingular matrix, which here means at
    // least four channels with independent lines of sight.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            inv[i * n + j] = i == j ? 1.0 : 0.0;
    for (int c = 0; c < n; ++c) {
        // Takes the largest remaining entry of the column as pivot, which avoids a zero divisor
        // and limits rounding errors.
        int piv = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(a[r * n + c]) > std::fabs(a[piv * n + c]))
                piv = r;
        for (int j = 0; j < n; ++j) {
            std::swap(a[c * n + j], a[piv * n + j]);
            std::swap(inv[c * n + j], inv[piv * n + j]);
        }
        // The divisor is copied first because the loop overwrites the diagonal element itself. The
        // factor f below is copied for the same reason.
        const double d = a[c * n + c];
        for (int j = 0; j < n; ++j) {
            a[c * n + j] /= d;
            inv[c * n + j] /= d;
        }
        for (int r = 0; r < n; ++r) {
            if (r == c)
                continue;
            const double f = a[r * n + c];
            for (int j = 0; j < n; ++j) {
                a[r * n + j] -= f * a[c * n + j];
                inv[r * n + j] -= f * inv[c * n + j];
            }
        }
    }
}

class NavRaim : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<vr_gnss::RinexEph> ephs;
        std::string why;
        ASSERT_TRUE(vr_gnss::LoadFixEphemerides(kData + "07590920.05n", &ephs, &why)) << why;
        vr_gnss::FixScenarioSpec spec;
        spec.max_sats = 8;
        ASSERT_TRUE(vr_gnss::BuildFixScenario(ephs, spec, &s_, &why)) << why;
        // The tests address channels 0 to 7 by mask, so a scenario with fewer satellites has to
        // stop here, before Solve reads rows that were not filled.
        ASSERT_EQ(s_.n, 8);
    }

    // Solution over the channels of mask with the given weights: line of
    // sight, inverted normal matrix, post-fit residuals of the pre-fit
    // errors b; also the dense w-test statistics r_i^2 / (1 - A_ii) of
    // A = H (H^T W H)^-1 H^T W (equal weights).
    void Solve(uint16_t mask, const double w[16], const double b[16], double wtest[16]) {
        sol_ = NAV_VOLATILE();
        double N[16] = {0};
        double h[16][4];
        for (int k = 0; k < 16; ++k) {
            if (k >= s_.n)
                continue;
            const SDB_SI_entry& e = s_.entry[k];
            const double d[3] = {e.x - s_.pos[0], e.y - s_.pos[1], e.z - s_.pos[2]};
            const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            // The clock comes first and the line of sight after it. The packed covariance and the
            // cross matrix use the same order, so the three must change together.
            h[k][0] = 1.0;
            for (int i = 0; i < 3; ++i)
                h[k][i + 1] = sol_.los[k][i] = d[i] / r;
            if ((mask >> k) & 1)
                for (int i = 0; i < 4; ++i)
                    for (int j = 0; j < 4; ++j)
                        N[i * 4 + j] += w[k] * h[k][i] * h[k][j];
        }
        double P[16];
        Invert(4, N, P);
        // Stores the lower triangle row by row, element (i, j) at i * (i + 1) / 2 + j. Element (2,
        // 1), for example, lands at index 4.
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j <= i; ++j)
                sol_.cov_pos[i * (i + 1) / 2 + j] = P[i * 4 + j];
        // x = P H^T W b; residual e = b - H x.
        double x[4] = {0};
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 16; ++k)
                if ((mask >> k) & 1)
                    for (int j = 0; j < 4; ++j)
                        x[i] += P[i * 4 + j] * h[k][j] * w[k] * b[k];
        for (int k = 0; k < 16; ++k) {
            wtest[k] = -1.0;
            if (!((mask >> k) & 1))
                continue;
            double hx = 0.0, a = 0.0;
            for (int i = 0; i < 4; ++i) {
                hx += h[k][i] * x[i];
                for (int j = 0; j < 4; ++j)
                    a += h[k][i] * P[i * 4 + j] * h[k][j] * w[k];
            }
            sol_.res_pos[k] = b[k] - hx;
            // A channel with high leverage a pulls the solution towards itself and hides its own
            // error, which the division by 1 - a makes up for. With just four channels 1 - a is
            // practically zero, so the statistic has meaning only from five upwards.
            wtest[k] = sol_.res_pos[k] * sol_.res_pos[k] / (1.0 - a);
        }
    }

    vr_gnss::FixScenario s_;
    NAV_VOLATILE sol_;
};

TEST_F(NavRaim, IdentifiesA100mBlunderOnEveryChannel) {
    const double noise[8] = {0.8, -1.1, 0.3, 1.4, -0.6, 0.9, -1.3, 0.2};
    int found = 0, cases = 0;
    for (int sats = 6; sats <= 8; ++sats) {
        const uint16_t mask = (uint16_t)((1u << sats) - 1);
        for (int blunder = 0; blunder < sats; ++blunder) {
            double w[16], b[16] = {0}, wt[16];
            for (int k = 0; k < 16; ++k)
                w[k] = 1.0;
            for (int k = 0; k < sats; ++k)
                b[k] = noise[k] + (k == blunder ? 100.0 : 0.0);
            Solve(mask, w, b, wt);
            // The expected channel comes from the dense statistic and not from the planted error,
            // because noise and geometry can favour another channel. That is also why 19 direct
            // hits out of 6 + 7 + 8 = 21 are enough below.
            int best = 0;
            for (int k = 1; k < sats; ++k)
                if (wt[k] > wt[best])
                    best = k;
            // The channel of the largest standardised residual.
            EXPECT_EQ(NAV_LsqRAIM(&sol_, s_.table, mask, w, 0, 1.0), 0x6000 | best)
                << sats << " satellites, blunder on " << blunder;
            ++cases;
            found += best == blunder;
        }
    }
    EXPECT_EQ(cases, 21);
    EXPECT_GE(found, 19);
}

TEST_F(NavRaim, UnequalWeightsStillFindTheBlunder) {
    const uint16_t mask = 0xFF;
    // The weights of the first eight channels are given and the rest are zero. The variance of 10
    // passed below scales the detection test.
    double w[16] = {1.0, 0.4, 0.7, 0.25, 1.0, 0.55, 0.8, 0.3}, b[16] = {0}, wt[16];
    b[2] = 120.0;
    Solve(mask, w, b, wt);
    EXPECT_EQ(NAV_LsqRAIM(&sol_, s_.table, mask, w, 0, 10.0), 0x6000 | 2);
    // The packed cross matrix holds h_j^T P h_i for the masked pairs.
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i <= j; ++i) {
            double v = 0.0, P[4][4];
            for (int a = 0; a < 4; ++a)
                for (int c = 0; c < 4; ++c)
                    P[a][c] = sol_.cov_pos[a >= c ? a * (a + 1) / 2 + c : c * (c + 1) / 2 + a];
            const double hi[4] = {1, sol_.los[i][0], sol_.los[i][1], sol_.los[i][2]};
            const double hj[4] = {1, sol_.los[j][0], sol_.los[j][1], sol_.los[j][2]};
            for (int a = 0; a < 4; ++a)
                for (int c = 0; c < 4; ++c)
                    v += hj[a] * P[a][c] * hi[c];
            EXPECT_NEAR(sol_.sv_cross[j * (j + 1) / 2 + i], v, 1e-12);
        }
}

TEST_F(NavRaim, DetectionThresholdsBySatelliteCount) {
    struct {
        const char* what;
        uint16_t mask;
        double res0;   // single residual on channel 0, the rest 0
        double var;
        // 0x4000 reports a detected error and 0x2000 an identified channel, whose number is in the
        // low bits. Five channels leave one redundant measurement, enough to detect but not to
        // identify, hence 0x4000 alone.
        uint16_t expected_high;   // result & 0xE000
        bool exact;
    } cases[] = {
        {"five: SSE 201 > 200", 0x1F, std::sqrt(201.0), 1.0, 0x4000, true},
        {"five: SSE 199", 0x1F, std::sqrt(199.0), 1.0, 0, true},
        {"five: variance scales the sum", 0x1F, std::sqrt(201.0), 2.0, 0, true},
        {"six: SSE 59 > 2 x 29", 0x3F, std::sqrt(59.0), 1.0, 0x6000, false},
        {"six: SSE 57", 0x3F, std::sqrt(57.0), 1.0, 0, true},
        {"seven: SSE 25 > 3 x 8", 0x7F, 5.0, 1.0, 0x6000, false},
        {"seven: SSE 23", 0x7F, std::sqrt(23.0), 1.0, 0, true},
        {"four: never tested", 0x0F, 1000.0, 1.0, 0, true},
        {"no variance: not tested", 0x7F, 1000.0, 0.0, 0, true},
    };
    double w[16];
    for (int k = 0; k < 16; ++k)
        w[k] = 1.0;
    for (const auto& c : cases) {
        double b[16] = {0}, wt[16];
        Solve(c.mask, w, b, wt);
        // The zero right-hand side above supplies real geometry with zero residuals. Planting one
        // residual afterwards makes the sum of squares exactly its square, so each row can sit
        // just beside a threshold: 59 and 57 around 58, or 201 / 2 = 100.5 below 200.
        sol_.res_pos[0] = c.res0;
        const uint16_t r = NAV_LsqRAIM(&sol_, s_.table, c.mask, w, 0, c.var);
        EXPECT_EQ(r & 0xE000, c.expected_high) << c.what;
        // With an identified channel the low bits depend on the geometry, so those rows compare
        // the flag bits only.
        if (c.exact) {
            EXPECT_EQ(r, c.expected_high) << c.what;
        }
    }
}

}  // namespace
