// Fix control's checks on their own: plausibility of a solution, the start
// checks' bookkeeping, the hand-over of the clock drift, and an epoch with
// fix computation switched off.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_fix.h"
#include "nav_kalman.h"
#include "nav_state.h"
#include "nav_task.h"
#include "qbp_bus.h"
#include "rm_xo.h"
#include "ud_tm.h"
#include "ud_up.h"
#include "ud_uv.h"

namespace {

const double kStation[3] = {-3976219.5082, 3382372.5671, 3652512.9849};

class FixControl : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        NAV_init_module();
        CF_AL_init();
        CF_CL_data = 0;
        CF_DY_init();
        CF_DY_data.max_speed = 515;
        CF_DY_data.max_vspeed = 100;
        CF_DY_data.max_alt = 18000;
        CF_DY_data.min_alt = -500;
        CF_PP_init();
        std::memset(MP_QT_data, 0, sizeof MP_QT_data);
        UD_UP_init();
        UD_UV_init();
        xo = RM_XO_DATA();
    }
    // The station moved to the altitude, as the current position too.
    UD_position At(double alt) {
        UD_position p{};
        p.x = kStation[0];
        p.y = kStation[1];
        p.z = kStation[2];
        UD_UP_calcLlaFromXyz(&p);
        p.alt = alt;
        UD_UP_calcSinCosFromLla(&p);
        UD_UP_calcXyzFromLla(&p);
        static_cast<UD_position&>(UD_UP_data) = p;
        return p;
    }
};

// Each failing test marks its status bit; the later tests still run.
TEST_F(FixControl, PlausibilityChecks) {
    struct Case {
        const char* what;
        double alt, vel_u, speed, hdop;
        uint16_t threshold;
        int16_t want;
        uint16_t status;
        bool dr_allowed;      // `control` 0x0040 afterwards
        uint16_t alt_max;
        int16_t alt_min;
    } cases[] = {
        {"plain", 100.0, 0.0, 0.0, 1.0, 30, 0, 0, true, 2000, -60},
        {"climb", 100.0, 101.0, 0.0, 1.0, 30, -1, 0x0040, true, 2000, -60},
        {"sink", 100.0, -101.0, 0.0, 1.0, 30, -1, 0x0040, true, 2000, -60},
        {"speed", 100.0, 0.0, 516.0, 1.0, 30, -1, 0x0020, false, 2000, -60},
        {"high", 2500.0, 0.0, 0.0, 1.0, 30, -1, 0x0008, true, 4000, -60},
        {"low", -100.0, 0.0, 0.0, 1.0, 30, -1, 0x0008, true, 2000, -100},
        {"beyond", 19000.0, 0.0, 0.0, 1.0, 30, -1, 0x0008, false, 4000, -60},
        {"hdop", 100.0, 0.0, 0.0, 31.0, 30, -1, 0x2000, true, 2000, -60},
        {"hdop off", 100.0, 0.0, 0.0, 31.0, 0, 0, 0, true, 2000, -60},
        {"all", 2500.0, 150.0, 600.0, 31.0, 30, -1, 0x2068, false, 4000, -60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        NavState.control |= NAV_CONTROL_DR_ALLOWED;
        CF_AL_data.user.hdop_threshold = c.threshold;
        NavState.dop[5] = c.hdop;
        const UD_position p = At(c.alt);
        UD_velocity v{};
        v.vel_u = c.vel_u;
        v.ground_speed = c.speed;
        const SDB_SI_entry* ch[16] = {nullptr};
        const double clock[3] = {0, 0, 0};
        EXPECT_EQ(NAV_ValidateSolution(ch, &p, &v, clock), c.want);
        EXPECT_EQ(NavState.status, c.status);
        EXPECT_EQ((NavState.control & NAV_CONTROL_DR_ALLOWED) != 0, c.dr_allowed);
        EXPECT_TRUE(NavState.control & NAV_CONTROL_PLAUSIBILITY);
        EXPECT_EQ(NavState.alt_max, c.alt_max);
        EXPECT_EQ(NavState.alt_min, c.alt_min);
    }
}

// An altitude of 2500 m is refused once and widens the window; the next
// such fix passes. The window stops at the configured limits.
TEST_F(FixControl, AltitudeWindowWidens) {
    const UD_position p = At(2500.0);
    const UD_velocity v{};
    const SDB_SI_entry* ch[16] = {nullptr};
    const double clock[3] = {0, 0, 0};
    EXPECT_EQ(NAV_ValidateSolution(ch, &p, &v, clock), -1);
    EXPECT_EQ(NavState.alt_max, 4000);
    EXPECT_EQ(NAV_ValidateSolution(ch, &p, &v, clock), 0);
    CF_DY_data.max_alt = 5000;
    const UD_position q = At(17000.0);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(NAV_ValidateSolution(ch, &q, &v, clock), -1);
    EXPECT_EQ(NavState.alt_max, 5000);
    CF_DY_data.min_alt = -150;
    const UD_position r = At(-1000.0);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(NAV_ValidateSolution(ch, &r, &v, clock), -1);
    EXPECT_EQ(NavState.alt_min, -150);
}

// More than 10 consecutive refusals of fixes over 150 km away switch the
// plausibility checks off; a refusal nearby resets the count.
TEST_F(FixControl, FarRefusalsSwitchThePlausibilityChecksOff) {
    UD_position p = At(5000.0);
    At(0.0);
    UD_UP_data.z += 160000.0;   // current position about 157 km away
    const UD_velocity v{};
    const SDB_SI_entry* ch[16] = {nullptr};
    const double clock[3] = {0, 0, 0};
    CF_DY_data.max_alt = 2000;   // keeps refusing
    for (int i = 1; i <= 10; ++i) {
        EXPECT_EQ(NAV_ValidateSolution(ch, &p, &v, clock), -1);
        EXPECT_EQ(NavState.jump_refusals, i);
        EXPECT_TRUE(NavState.control & NAV_CONTROL_PLAUSIBILITY);
    }
    EXPECT_EQ(NAV_ValidateSolution(ch, &p, &v, clock), -1);
    EXPECT_EQ(NavState.jump_refusals, 11);
    EXPECT_FALSE(NavState.control & NAV_CONTROL_PLAUSIBILITY);
    UD_UP_data.z -= 160000.0;
    EXPECT_EQ(NAV_ValidateSolution(ch, &p, &v, clock), -1);
    EXPECT_EQ(NavState.jump_refusals, 0);
    p = At(100.0);
    EXPECT_EQ(NAV_ValidateSolution(ch, &p, &v, clock), 0);
}

// First-fix refusals count in `reacq_wait` with status 0x0200,
// re-acquisition refusals with 0x0400; a pass clears the counters.
TEST_F(FixControl, StartChecksBookkeeping) {
    CF_AL_data.user.first_fix_opt = 0xF;
    NavState.n_used = NavState.n_track = NavState.n_track_ephe = 8;
    NavState.quality = 2;
    NavState.epoch_count = 1;
    EXPECT_EQ(NAV_CheckSolution(0x33), -1);
    EXPECT_EQ(NavState.status, 0x0200);
    EXPECT_EQ(NavState.reacq_wait, 1);
    NavState.quality = 6;
    NavState.epoch_count = 2;
    EXPECT_EQ(NAV_CheckSolution(0x33), 0);
    EXPECT_EQ(NavState.reacq_wait, 0);
    EXPECT_EQ(NavState.wait_limit, 0);
    NavState.status = 0;
    NavState.control = (uint16_t)((NavState.control & ~NAV_CONTROL_FIRST_FIX_PENDING) | NAV_CONTROL_REACQ_PENDING);
    NavState.quality = 8;
    NavState.outage = 15;
    EXPECT_EQ(NAV_CheckSolution(0x33), -1);
    EXPECT_EQ(NavState.status, 0x0400);
    EXPECT_EQ(NavState.reacq_wait, 1);
    EXPECT_EQ(NAV_CheckSolution(0x33), 0);
    EXPECT_EQ(NavState.reacq_wait, 0);
    NavState.control &= (uint16_t)~NAV_CONTROL_REACQ_PENDING;
    NavState.quality = 0;
    EXPECT_EQ(NAV_CheckSolution(0x33), 0);
}

// The drift handed to the clock estimate in hertz (-L1/c per m/s) is
// limited to 16 bits: a drift beyond it is refused as out of range instead
// of wrapping into a plausible offset.
TEST_F(FixControl, DriftHandOverIsClamped) {
    struct Case {
        double drift;         // m/s
        int16_t offset;       // xo afterwards
        uint16_t unc;
    } cases[] = {
        {100.0, -525, 5},            // -525.5 Hz
        {-1000.0, 5255, 5},
        {-70000.0 / 5.2550354685707275, 0, 0},   // 70000 Hz: 4464 when wrapped
        {70000.0 / 5.2550354685707275, 0, 0},
        {1e300, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("drift " + std::to_string(c.drift));
        SetUp();
        NavState.mode = (uint16_t)((NavState.mode & ~NAV_MODE_NO_FIX_YET) | NAV_MODE_FIX_VALID);
        UD_position p = At(100.0);
        UD_velocity v{};
        double clock[3] = {0.0, c.drift, 1.0};
        const SDB_SI_entry* ch[16] = {nullptr};
        EXPECT_EQ(NAV_UpdateSolution(&p, &v, clock, ch), 0);
        EXPECT_EQ(xo.offset, c.offset);
        EXPECT_EQ(xo.uncertainty, c.unc);
    }
}

// Fix computation switched off: no position, an outage counted, the time
// and the clock untouched; a Kalman filter gives way to least squares.
TEST_F(FixControl, FixSwitchedOff) {
    UD_position p = At(100.0);
    UD_velocity v{};
    const double clock3[3] = {0.0, 0.0, 1.0};
    NavState.kalman = KF_InitKalman(1, 500, &p, &v, clock3);
    NavState.mode = (uint16_t)((NavState.mode & ~NAV_MODE_LSQ) | NAV_MODE_KALMAN | NAV_MODE_FIX_VALID);
    NavState.control |= NAV_CONTROL_DR_ALLOWED;
    NavState.accuracy_valid = 0x7F;
    CF_CL_data = CF_CL_NO_FIX;
    UD_TM_data.current.tow_ms = 123456;
    UD_TM_data.current.uncertainty = 777;
    const UD_UP_DATA before = UD_UP_data;
    for (uint16_t e = 1; e <= 3; ++e) {
        NAV_CalcNavSolution();
        EXPECT_EQ(NAV_fix_work.result, 0);
        EXPECT_TRUE(NavState.mode & NAV_MODE_FIX_OFF);
        EXPECT_FALSE(NavState.mode & (NAV_MODE_FIX_VALID | NAV_MODE_FIRST_EPOCH));
        EXPECT_FALSE(NavState.control & NAV_CONTROL_DR_ALLOWED);
        EXPECT_TRUE(NavState.control & NAV_CONTROL_REACQ_PENDING);
        EXPECT_EQ(NavState.outage, e);
        EXPECT_EQ(NavState.accuracy_valid, 0);
        EXPECT_EQ(NavState.fix_count, 0);
        EXPECT_EQ(NavState.epoch_count, 0);
        // Least squares from the first such epoch on.
        EXPECT_TRUE(NavState.mode & NAV_MODE_LSQ);
        EXPECT_FALSE(NavState.mode & NAV_MODE_KALMAN);
        EXPECT_EQ(NavState.kalman, nullptr);
    }
    EXPECT_EQ(std::memcmp(&before, &UD_UP_data, sizeof before), 0);
    EXPECT_EQ(UD_TM_data.current.tow_ms, 123456u);
    EXPECT_EQ(UD_TM_data.current.uncertainty, 777u);
    EXPECT_EQ(xo.offset, 0);
    CF_CL_data = 0;
    NAV_CalcNavSolution();
    EXPECT_FALSE(NavState.mode & NAV_MODE_FIX_OFF);
    EXPECT_EQ(NavState.epoch_count, 1);
}

}  // namespace
