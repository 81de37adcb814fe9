// Fixes of station 0759 from the whole epoch pipeline against rnx2rtkp's
// single-point solutions of the same observation epochs (broadcast orbits,
// no ionosphere or troposphere model: the engine applies neither here, as
// the database has no ionosphere parameters and the doubles of the
// satellite prediction's visibility mask and position event keep its
// visibility list empty).
#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "fix_epoch_fixture.h"
#include "rnx2rtkp_spp.h"
#include "vr_test.h"

namespace {

using fixtest::FixEpochs;

TEST_F(FixEpochs, FixesAgreeWithRnx2rtkp) {
    if (!spptest::HaveRnx2rtkp())
        GTEST_FAIL() << "rnx2rtkp (Debian rtklib) is missing";
    const size_t kEpochs = 40;
    vrtest::TempDir dir;
    std::vector<spptest::Solution> sols;
    ASSERT_NO_FATAL_FAILURE(spptest::RunSinglePoint(
        dir, 5, "out-timesys=gpst\n", "-te 2005/04/02 00:19:30",
        fixtest::Data("07590920.05o") + " " + fixtest::Data("07590920.05n"), &sols));
    // Seconds of the day -> solution.
    std::map<int, std::array<double, 3>> ref;
    for (const spptest::Solution& sol : sols) {
        const std::string& time = sol.time;
        const int s = std::stoi(time.substr(0, 2)) * 3600 + std::stoi(time.substr(3, 2)) * 60 +
                      (int)std::lround(std::stod(time.substr(6)));
        ref[s] = {sol.xyz[0], sol.xyz[1], sol.xyz[2]};
    }
    ASSERT_EQ(ref.size(), kEpochs);

    CF_AL_data.user.first_fix_opt = 0x5;
    vr_gnss::TrackBuilder tb(obs_, 12, 1000000, fixtest::kFs);
    double worst = 0.0, sum = 0.0;
    size_t close = 0;
    for (size_t k = 0; k < kEpochs; ++k) {
        const vr_gnss::RinexObsEpoch& e = obs_.epochs[k];
        const int s = e.hour * 3600 + e.minute * 60 + (int)std::lround(e.second);
        ASSERT_TRUE(ref.count(s)) << s;
        ASSERT_EQ(Run(tb, k).result, 0x0333) << "epoch " << k;
        const double d = fixtest::Dist(NAV_fix_work.position, ref[s].data());
        // The filter lags rnx2rtkp's epoch-by-epoch solutions where the
        // satellite set changes (a rising or setting satellite moves the
        // uncorrected solution by metres) and at its first epoch.
        EXPECT_LT(d, 12.0) << "epoch " << k;
        if (d < 3.0)
            ++close;
        worst = std::max(worst, d);
        sum += d;
    }
    EXPECT_LT(sum / kEpochs, 2.0);
    EXPECT_GE(close, kEpochs * 8 / 10);
    RecordProperty("worst_m", std::to_string(worst));
    RecordProperty("mean_m", std::to_string(sum / kEpochs));
    std::printf("fix - rnx2rtkp: mean %.2f m, worst %.2f m over %zu epochs\n", sum / kEpochs, worst, kEpochs);
}

// The first fix, taken by least squares while the engine's time is still
// 1.26 ms off and the travel times are those of no position: solved again
// with the satellites where they were when the signals left them, it lies
// where rnx2rtkp puts the same epoch, and so does the next least-squares
// fix.
TEST_F(FixEpochs, FirstFixSolvedAtTheSignalsTransmitTimes) {
    if (!spptest::HaveRnx2rtkp())
        GTEST_FAIL() << "rnx2rtkp (Debian rtklib) is missing";
    vrtest::TempDir dir;
    std::vector<spptest::Solution> sols;
    ASSERT_NO_FATAL_FAILURE(spptest::RunSinglePoint(
        dir, 5, "out-timesys=gpst\n", "-te 2005/04/02 00:00:30",
        fixtest::Data("07590920.05o") + " " + fixtest::Data("07590920.05n"), &sols));
    ASSERT_EQ(sols.size(), 2u);
    CF_AL_data.user.first_fix_opt = 0x5;
    vr_gnss::TrackBuilder tb(obs_, 12, 1000000, fixtest::kFs);
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(sols[k].line);
        ASSERT_EQ(NavState.kalman, nullptr);
        ASSERT_EQ(Run(tb, k).result, 0x0333);
        const double d = fixtest::Dist(NAV_fix_work.position, sols[k].xyz);
        std::printf("epoch %zu: fix - rnx2rtkp %.3f m\n", k, d);
        EXPECT_LT(d, 0.1);
    }
}

}  // namespace
