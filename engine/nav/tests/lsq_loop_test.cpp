// The RAIM exclusion loop of the least-squares fix, with the RAIM test's
// answers scripted.
#include <gtest/gtest.h>

#include <vector>

#include "lsq_fixture.h"
#include "nav_task.h"

extern std::vector<uint16_t> nav_raim_script;
extern std::vector<uint16_t> nav_raim_masks;

namespace {

using lsqtest::Dist;

struct LoopCase {
    const char* name;
    std::vector<uint16_t> answers;
    std::vector<uint16_t> masks;   // masks the RAIM test is given, in turn
    uint16_t excl;
    uint16_t flags_set, flags_clear;
    bool alt_all;                  // the retry with the altitude equation ran
};

TEST(LsqRaimLoop, AnswersDriveExclusionRetryAndFailure) {
    const uint16_t all = 0x00FF;
    const LoopCase cases[] = {
        {"consistent", {0}, {all}, 0, LSQ_F_POS_OK | LSQ_F_VEL_OK, LSQ_F_RAIM_FAIL | LSQ_F_ALT_AIDED, false},
        {"channel 2 out", {0x6002, 0}, {all, all & ~0x0004}, 0x0004, LSQ_F_POS_OK | LSQ_F_VEL_OK, LSQ_F_RAIM_FAIL,
         false},
        {"two out", {0x6005, 0x6000, 0}, {all, all & ~0x0020, all & ~0x0021}, 0x0021, LSQ_F_POS_OK | LSQ_F_VEL_OK,
         LSQ_F_RAIM_FAIL, false},
        {"unnamed, retry passes", {0x4000, 0}, {all, all}, 0, LSQ_F_POS_OK | LSQ_F_VEL_OK,
         LSQ_F_RAIM_FAIL | LSQ_F_ALT_AIDED, true},
        {"nothing identified, retry passes", {0xC000, 0}, {all, all}, 0, LSQ_F_POS_OK, LSQ_F_RAIM_FAIL, true},
        {"retry fails too", {0x4000, 0x4000}, {all, all}, 0, LSQ_F_RAIM_FAIL,
         LSQ_F_POS_OK | LSQ_F_VEL_OK | LSQ_F_VEL_FAIL, true},
        // A channel already out cannot be excluded again: the loop ends.
        {"same channel named again", {0x6003, 0x6003, 0x6003}, {all, all & ~0x0008, all & ~0x0008}, 0x0008,
         LSQ_F_RAIM_FAIL, LSQ_F_POS_OK, true},
    };
    vr_gnss::FixScenarioSpec spec;
    spec.max_sats = 8;
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        lsqtest::ResetState();
        NavState.mode = 0x0100;
        vr_gnss::FixScenario s = lsqtest::Epoch(spec);
        ASSERT_EQ(s.mask, all);
        nav_raim_script = c.answers;
        nav_raim_masks.clear();
        double lat, lon, h;
        vr_gnss::FixEcefToGeodetic(s.pos, &lat, &lon, &h);
        NavAidBlock prior = lsqtest::Prior(s.pos, h);
        lsqtest::Weights w;
        NAV_LSq(&NAV_volatile, s.table, s.mask, w.pos, s.mask, w.vel, &prior, 0x3557);
        EXPECT_EQ(nav_raim_masks, c.masks);
        EXPECT_EQ(NAV_volatile.excl_pos, c.excl);
        EXPECT_EQ(NAV_volatile.excl_vel, c.excl);
        EXPECT_EQ(NavState.raim_pos_excl, c.excl);
        EXPECT_EQ(NavState.raim_vel_excl, c.excl);
        EXPECT_EQ(NAV_volatile.flags & c.flags_set, c.flags_set) << std::hex << NAV_volatile.flags;
        EXPECT_EQ(NAV_volatile.flags & c.flags_clear, 0) << std::hex << NAV_volatile.flags;
        EXPECT_EQ(NAV_DBG_data.kind2[52], c.alt_all ? 0x7557 : 0x3557);
        EXPECT_EQ((NavState.mode & 0x0100) != 0, c.alt_all);
        // Exact data and the station's altitude: every solution that stands
        // is the truth.
        if (NAV_volatile.flags & LSQ_F_POS_OK) {
            EXPECT_LT(Dist(NAV_volatile.pos, s.pos), 1e-3);
        }
        // Excluded channels get no new velocity residual.
        for (int k = 0; k < 8; ++k) {
            if (c.excl & (1u << k)) {
                EXPECT_EQ(NAV_volatile.res_vel[k], 0.0);
            }
        }
    }
    nav_raim_script.clear();
}

}  // namespace
