// The least-squares fix of station 0759 epochs against rnx2rtkp (single
// point positioning, ionosphere and troposphere off) run on the same epochs
// written as RINEX observations with the station's broadcast ephemerides.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "lsq_fixture.h"
#include "rnx2rtkp_spp.h"
#include "vr_test.h"

namespace {

// Each epoch is solved by NAV_LSq first and its position kept in engine, because the next pass
// overwrites NAV_volatile. All epochs then go into one observation file, so a single rnx2rtkp run
// answers them in the same order and solutions pair up by index. A missing tool fails the test
// instead of skipping it.
TEST(LsqRtklib, FixAgreesWithRnx2rtkpToTheCentimetre) {
    if (!spptest::HaveRnx2rtkp())
        GTEST_FAIL() << "rnx2rtkp (Debian rtklib) is missing";
    struct Ep {
        double tow, clock;
        double vel[3];
    };
    // Clocks are in metres: -29979.2458 m over the speed of light is -100 us, and -149896.229 m is
    // -500 us.
    const Ep eps[] = {{1800.0, -29979.2458, {0, 0, 0}},
                      {3600.0, 2997.92458, {12, -3, 1}},
                      {20000.0, -149896.229, {0, 0, 0}},
                      {43200.0, 0.0, {0, 0, 0}}};
    std::vector<vr_gnss::FixScenario> epochs;
    std::vector<std::array<double, 4>> engine;
    for (const Ep& e : eps) {
        lsqtest::ResetState();
        vr_gnss::FixScenarioSpec spec;
        spec.tow_s = vr_gnss::kFixDayStart + e.tow;
        spec.clock_m = e.clock;
        for (int i = 0; i < 3; ++i)
            spec.vel[i] = e.vel[i];
        spec.elev_mask_deg = 10.0;
        vr_gnss::FixScenario s = lsqtest::Epoch(spec);
        ASSERT_GE(s.n, 5);
        // About 5.6 km from the truth, so agreement has to come from the iteration and not from
        // the prior.
        double start[3] = {s.pos[0] + 4000.0, s.pos[1] - 2500.0, s.pos[2] + 3000.0};
        NavAidBlock prior = lsqtest::Prior(start);
        lsqtest::Weights w;
        NAV_LSq(&NAV_volatile, s.table, s.mask, w.pos, s.mask, w.vel, &prior, 0x3557);
        ASSERT_TRUE(NAV_volatile.flags & LSQ_F_POS_OK);
        engine.push_back({NAV_volatile.pos[0], NAV_volatile.pos[1], NAV_volatile.pos[2], NAV_volatile.clock});
        epochs.push_back(s);
    }
    vrtest::TempDir dir;
    vrtest::write_file(dir.file("fix.05o"), vr_gnss::FixRinexObs(epochs));
    std::vector<spptest::Solution> sols;
    // A fatal failure inside the helper only leaves the helper; the macro makes it end this test
    // too.
    ASSERT_NO_FATAL_FAILURE(spptest::RunSinglePoint(
        dir, 0, "", "-e", dir.file("fix.05o") + " " + std::string(VR_SHARED_DIR) + "/data/gnss/07590920.05n", &sols));
    size_t n = 0;
    for (const spptest::Solution& sol : sols) {
        // Guards the index into engine against extra solutions; the count after the loop catches
        // missing ones.
        ASSERT_LT(n, engine.size());
        SCOPED_TRACE(sol.time);
        const double d[3] = {sol.xyz[0] - engine[n][0], sol.xyz[1] - engine[n][1], sol.xyz[2] - engine[n][2]};
        EXPECT_LT(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), 0.01) << sol.line;
        ++n;
    }
    EXPECT_EQ(n, engine.size());
}

}  // namespace
