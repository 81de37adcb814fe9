// Fixes of station 0759 from the whole epoch pipeline against rnx2rtkp's
// single-point solutions of the same observation epochs (broadcast orbits,
// no ionosphere or troposphere model: the engine applies neither to the
// fixes formed against a position here, as the doubles of the satellite
// prediction's visibility mask and position event keep its visibility list
// empty; the first fix, formed without one, gets its delays at its own
// solution).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <vector>

#include "fix_epoch_fixture.h"
#include "fix_scenario.h"
#include "rnx2rtkp_spp.h"
#include "vr_test.h"

namespace {

using fixtest::FixEpochs;

// The station file with the C1 pseudoranges of its first epoch reduced by
// the delays the engine forms for them: the ionosphere of a database
// without parameters (the model's 5 ns night value times its obliquity)
// and the troposphere 2.47 m / (sin el + 0.0121), at the elevations seen
// from the station.
std::string FirstEpochLessDelays() {
    std::vector<vr_gnss::RinexEph> ephs;
    std::string why;
    EXPECT_TRUE(vr_gnss::LoadFixEphemerides(fixtest::Data("07590920.05n"), &ephs, &why)) << why;
    vr_gnss::FixScenarioSpec spec;
    spec.tow_s = vr_gnss::kFixDayStart;
    spec.elev_mask_deg = 0.0;
    vr_gnss::FixScenario sky;
    EXPECT_TRUE(vr_gnss::BuildFixScenario(ephs, spec, &sky, &why)) << why;
    std::istringstream in(vrtest::read_file(fixtest::Data("07590920.05o")));
    std::string out, line, epoch;
    while (std::getline(in, line) && line.find("END OF HEADER") == std::string::npos)
        out += line + "\n";
    out += line + "\n";
    // The first epoch: its satellites, then one line each (types L1 C1 L2
    // P2, C1 in columns 17-30); the rest as it is.
    std::getline(in, epoch);
    out += epoch + "\n";
    const int n = std::stoi(epoch.substr(29, 3));
    for (int i = 0; i < n && std::getline(in, line); ++i) {
        const int prn = std::stoi(epoch.substr(33 + 3 * i, 2));
        int k = 0;
        while (k < sky.n && sky.prn[k] != prn)
            ++k;
        EXPECT_LT(k, sky.n) << "G" << prn;
        const double el = k < sky.n ? sky.elevation[k] : M_PI / 2;
        const double iono = vr_gnss::kFixC * 5e-9 * (1.0 + 16.0 * std::pow(0.53 - el / M_PI, 3.0));
        const double c1 = std::stod(line.substr(16, 14)) - iono - 2.47 / (std::sin(el) + 0.0121);
        char f[16];
        std::snprintf(f, sizeof f, "%14.3f", c1);
        line.replace(16, 14, f);
        out += line + "\n";
    }
    out += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return out;
}

TEST_F(FixEpochs, FixesAgreeWithRnx2rtkp) {
    if (!spptest::HaveRnx2rtkp())
        GTEST_FAIL() << "rnx2rtkp (Debian rtklib) is missing";
    const size_t kEpochs = 40;
    vrtest::TempDir dir;
    vrtest::write_file(dir.file("first.05o"), FirstEpochLessDelays());
    std::vector<spptest::Solution> sols;
    ASSERT_NO_FATAL_FAILURE(spptest::RunSinglePoint(dir, 5, "out-timesys=gpst\n", "-te 2005/04/02 00:19:30",
                                                    dir.file("first.05o") + " " + fixtest::Data("07590920.05n"),
                                                    &sols));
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
// 1.26 ms off, the travel times are those of no position and the
// pseudoranges carry no atmospheric delays: solved again with the
// satellites where they were when the signals left them and the delays
// formed at its solution, it lies where rnx2rtkp puts the same epoch with
// those delays taken off its pseudoranges; the next least-squares fix,
// formed against it, where rnx2rtkp puts that epoch.
TEST_F(FixEpochs, FirstFixSolvedAtTheSignalsTransmitTimes) {
    if (!spptest::HaveRnx2rtkp())
        GTEST_FAIL() << "rnx2rtkp (Debian rtklib) is missing";
    vrtest::TempDir dir;
    vrtest::write_file(dir.file("first.05o"), FirstEpochLessDelays());
    std::vector<spptest::Solution> sols, first;
    ASSERT_NO_FATAL_FAILURE(spptest::RunSinglePoint(
        dir, 5, "out-timesys=gpst\n", "-te 2005/04/02 00:00:30",
        fixtest::Data("07590920.05o") + " " + fixtest::Data("07590920.05n"), &sols));
    ASSERT_EQ(sols.size(), 2u);
    ASSERT_NO_FATAL_FAILURE(spptest::RunSinglePoint(dir, 5, "out-timesys=gpst\n", "-te 2005/04/02 00:00:00",
                                                    dir.file("first.05o") + " " + fixtest::Data("07590920.05n"),
                                                    &first));
    ASSERT_EQ(first.size(), 1u);
    // The delays move the solution by metres.
    EXPECT_GT(std::hypot(std::hypot(first[0].xyz[0] - sols[0].xyz[0], first[0].xyz[1] - sols[0].xyz[1]),
                         first[0].xyz[2] - sols[0].xyz[2]),
              2.0);
    sols[0] = first[0];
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
