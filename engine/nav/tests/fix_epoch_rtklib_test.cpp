// Fixes of station 0759 from the whole epoch pipeline against rnx2rtkp's
// single-point solutions of the same observation epochs (broadcast orbits,
// no ionosphere or troposphere model: the engine applies neither here, as
// the database has no ionosphere parameters and the doubles of the
// satellite prediction's visibility mask and position event keep its
// visibility list empty).
#include <algorithm>
#include <array>
#include <cstdio>
#include <sstream>

#include "fix_epoch_fixture.h"
#include "vr_test.h"

namespace {

using fixtest::FixEpochs;

TEST_F(FixEpochs, FixesAgreeWithRnx2rtkp) {
    if (vrtest::run("command -v rnx2rtkp >/dev/null") != 0)
        GTEST_FAIL() << "rnx2rtkp (Debian rtklib) is missing";
    const size_t kEpochs = 40;
    vrtest::TempDir dir;
    vrtest::write_file(dir.file("spp.conf"),
                       "pos1-posmode=single\npos1-navsys=1\npos1-elmask=5\npos1-ionoopt=off\npos1-tropopt=off\n"
                       "pos1-sateph=brdc\nout-solformat=xyz\nout-outhead=off\nout-timesys=gpst\n");
    std::string out;
    const std::string cmd = "rnx2rtkp -k " + dir.file("spp.conf") + " -te 2005/04/02 00:19:30 -o " +
                            dir.file("fix.pos") + " " + fixtest::Data("07590920.05o") + " " +
                            fixtest::Data("07590920.05n") + " 2>&1";
    ASSERT_EQ(vrtest::run(cmd, &out), 0) << out;
    // Seconds of the day -> solution.
    std::map<int, std::array<double, 3>> ref;
    std::istringstream in(vrtest::read_file(dir.file("fix.pos")));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '%')
            continue;
        std::istringstream f(line);
        std::string date, time;
        double x, y, z;
        f >> date >> time >> x >> y >> z;
        ASSERT_TRUE(f) << line;
        const int s = std::stoi(time.substr(0, 2)) * 3600 + std::stoi(time.substr(3, 2)) * 60 +
                      (int)std::lround(std::stod(time.substr(6)));
        ref[s] = {x, y, z};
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

}  // namespace
