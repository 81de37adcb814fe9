// The evaluation program on real data: a day of broadcast ephemerides
// (2010-07-01), the first four hours fed to the self-prediction, against the
// IGS final orbits of the day; and its answers to missing or bad input.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "vr_test.h"

namespace {

std::string eval_bin() { return vrtest::binary_dir() + "/engine/aiding/tests/esp_eval"; }
std::string gnss(const std::string& f) { return vrtest::shared_dir() + "/data/gnss/" + f; }

}  // namespace

TEST(EspEval, PredictionOfTheDayAgainstPreciseOrbits) {
    std::string out;
    ASSERT_EQ(vrtest::run(eval_bin() + " " + gnss("brdc1820.10n") + " " + gnss("igs15904.sp3"), &out), 0);
    std::printf("%s", out.c_str());
    std::regex line(R"(\+(\d+)h predicted ([0-9.]+) naive ([0-9.]+))");
    double pred[3] = {-1, -1, -1}, naive[3] = {-1, -1, -1};
    const int horizons[3] = {4, 12, 20};
    int n = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it, ++n) {
        ASSERT_LT(n, 3);
        EXPECT_EQ(std::stoi((*it)[1]), horizons[n]);
        pred[n] = std::stod((*it)[2]);
        naive[n] = std::stod((*it)[3]);
    }
    ASSERT_EQ(n, 3) << out;
    // The naive extrapolation: tens of metres at +4 h, hundreds later.
    EXPECT_GT(naive[0], 10);
    EXPECT_GT(naive[1], 100);
    EXPECT_GT(naive[2], 200);
    for (int i = 1; i < 3; ++i) EXPECT_LT(pred[i], naive[i] / 2) << horizons[i];
    // Measured 5.5, 24.1 and 27.6 m (77.1 m at +20 h in a frame turning
    // about the Earth-fixed z axis instead of the pole of rotation).
    EXPECT_LT(pred[2], 60.0);
}

TEST(EspEval, MissingOrMalformedInputEndsWithOneErrorLine) {
    vrtest::TempDir tmp;
    vrtest::write_file(tmp.file("empty.sp3"), "");
    vrtest::write_file(tmp.file("bad.sp3"), "#cP2010  7  1  0  0  0.00000000      96 ORBIT IGS05 HLM  IGS\n*  2010 13  1  0  0  0.0\n");
    vrtest::write_file(tmp.file("bad.10n"), "not a navigation file\n");
    const std::string nav = gnss("brdc1820.10n"), sp3 = gnss("igs15904.sp3");
    const std::string cases[] = {
        nav + " " + tmp.file("none.sp3"),
        tmp.file("none.10n") + " " + sp3,
        nav + " " + tmp.file("empty.sp3"),
        nav + " " + tmp.file("bad.sp3"),
        tmp.file("bad.10n") + " " + sp3,
        nav + " " + nav,
        nav,
        nav + " " + sp3 + " zero",
        nav + " " + sp3 + " 4 5",
    };
    for (const std::string& args : cases) {
        std::string out;
        int rc = vrtest::run(eval_bin() + " " + args + " 2>" + tmp.file("err"), &out);
        EXPECT_NE(rc, 0) << args;
        EXPECT_EQ(out, "") << args;
        std::string err = vrtest::read_file(tmp.file("err"));
        EXPECT_EQ(err.compare(0, 10, "esp_eval: "), 0) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << args << ": " << err;
    }
}

TEST(EspEval, FilesOfDifferentTimesEndWithOneLine) {
    // A navigation file of 2005 and one of the next day against the orbits
    // of 2010-07-01: no horizon falls inside the orbit file.
    vrtest::TempDir tmp;
    const std::string sp3 = gnss("igs15904.sp3");
    const std::string cases[] = {gnss("07590920.05n"), gnss("brdc1830.10n")};
    for (const std::string& nav : cases) {
        std::string out;
        int rc = vrtest::run(eval_bin() + " " + nav + " " + sp3 + " 2>" + tmp.file("err"), &out);
        EXPECT_NE(rc, 0) << nav;
        EXPECT_EQ(out, "") << nav;
        std::string err = vrtest::read_file(tmp.file("err"));
        EXPECT_EQ(err.compare(0, 10, "esp_eval: "), 0) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << nav << ": " << err;
        EXPECT_NE(err.find(nav + " and " + sp3 + " do not cover the same time (ephemerides of "),
                  std::string::npos) << err;
        EXPECT_NE(err.find("orbits of 2010-07-01 00:00 to 2010-07-01 23:45)"), std::string::npos) << err;
    }
}
