// Switch between the least-squares and Kalman modes of the fix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "nav_kalman.h"
#include "nav_util.h"

namespace {

// Runs NAV_SelectAlgorithm on the global NavState and checks which of the two algorithm bits is
// set afterwards. Each case resets the state, sets the inputs of the choice by hand, makes one
// call and reads back the mode and the filter pointer. Going into Kalman needs several conditions
// at once, so one missing condition keeps least squares; going back needs only one exceeded limit.
// SetUp supplies a fixed position and a zero velocity for the calls.
class NavMode : public ::testing::Test {
protected:
    UD_position pos;
    UD_velocity vel;
    double clock3[3] = {-29979.2, 45.5, 0.1};
    void SetUp() override {
        NAV_resetState(&NavState);
        std::memset(&pos, 0, sizeof pos);
        std::memset(&vel, 0, sizeof vel);
        pos.x = -3976219.5;
        pos.y = 3382372.6;
        pos.z = 3652513.0;
    }
};

TEST_F(NavMode, LeastSquaresGoesToKalmanAfterAValidFix) {
    const struct {
        uint16_t fix_count, mode, control;
        bool kalman;
    } cases[] = {
        {1, NAV_MODE_LSQ | NAV_MODE_FIX_VALID, 0, true},
        {0, NAV_MODE_LSQ | NAV_MODE_FIX_VALID, 0, false},
        {1, NAV_MODE_LSQ, 0, false},
        {1, NAV_MODE_LSQ | NAV_MODE_FIX_VALID | NAV_MODE_DEAD_RECKONED, 0, false},
        {1, NAV_MODE_LSQ | NAV_MODE_FIX_VALID, NAV_CONTROL_REACQ_PENDING, false},
    };
    for (const auto& c : cases) {
        NAV_resetState(&NavState);
        NavState.fix_count = c.fix_count;
        NavState.mode = c.mode;
        NavState.control = c.control;
        // Starting from 7 shows that the switch itself zeroes the count and that a refused switch
        // leaves it alone.
        NavState.kf_nofix_count = 7;
        EXPECT_EQ(NAV_SelectAlgorithm(&NavState, &pos, &vel, clock3), 0);
        EXPECT_EQ((NavState.mode & NAV_MODE_KALMAN) != 0, c.kalman) << c.fix_count << " " << c.mode;
        EXPECT_EQ((NavState.mode & NAV_MODE_LSQ) != 0, !c.kalman);
        EXPECT_EQ(NavState.kalman != nullptr, c.kalman);
        EXPECT_EQ(NavState.kf_nofix_count, c.kalman ? 0 : 7);
    }
    NAV_resetState(&NavState);
    NavState.fix_count = 1;
    NavState.mode = NAV_MODE_LSQ | NAV_MODE_FIX_VALID;
    NAV_SelectAlgorithm(&NavState, &pos, &vel, clock3);
    ASSERT_NE(NavState.kalman, nullptr);
    // The new filter takes its drift from the second element, 45.5, not from the first, -29979.2.
    EXPECT_EQ(NavState.kalman->drift, clock3[1]);
}

TEST_F(NavMode, KalmanFallsBackToLeastSquares) {
    KfState kf;
    // The first row sits on the accepted side of all four limits. Each later row breaks one: 20
    // epochs without a fix, a skip count of 5, a weak score of 61, a clock beyond 5000 in
    // magnitude, or a NaN clock, which a plain greater-than test would let through.
    const struct {
        uint16_t nofix;
        int32_t skip, weak;
        double clock;
        bool back;
    } cases[] = {
        {19, 4, 60, 5000.0, false}, {20, 0, 0, 0.0, true},     {0, 5, 0, 0.0, true},
        {0, 0, 61, 0.0, true},      {0, 0, 0, -5000.5, true}, {0, 0, 0, std::nan(""), true},
    };
    for (const auto& c : cases) {
        NAV_resetState(&NavState);
        std::memset(&kf, 0, sizeof kf);
        kf.skip_count = c.skip;
        kf.weak_score = c.weak;
        kf.clock = c.clock;
        NavState.mode = NAV_MODE_KALMAN | NAV_MODE_FIX_VALID;
        NavState.control = 0;
        NavState.kalman = &kf;
        NavState.kf_nofix_count = c.nofix;
        NAV_SelectAlgorithm(&NavState, &pos, &vel, clock3);
        EXPECT_EQ((NavState.mode & NAV_MODE_LSQ) != 0, c.back) << c.nofix << " " << c.clock;
        EXPECT_EQ((NavState.mode & NAV_MODE_KALMAN) != 0, !c.back);
        EXPECT_EQ((NavState.control & NAV_CONTROL_REACQ_PENDING) != 0, c.back);
        EXPECT_EQ(NavState.kalman == nullptr, c.back);
    }
}

}  // namespace
