// A real consumer of the sentences: the NMEA package runs on the kernel
// with its host port on a pseudo-terminal, gpsd reads the other side and
// gpspipe reports what gpsd understood. The posted fixes and satellites
// must come back in gpsd's TPV and SKY objects within the sentences'
// printed precision, and gpsd must log no checksum or parse errors.
// Needs gpsd and gpspipe: native lane only.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vr_gpsd_nmea.h"

namespace {

using vrtest::gpsd::num;
using vrtest::gpsd::str;

const int kEpochs = 30;
const double kLat = 48 + 7.038 / 60, kLon = -(11 + 31.0 / 60);
const double kHeight = 592.3, kGeoid = 46.9, kSpeed = 11.5235, kCourse = 84.4;

struct Sat {
    uint16_t prn;
    double az, el;
    uint16_t cn0, status;
};
// Twenty in view: five GSV sentences in one group.
const Sat kSats[] = {{4, 100, 45, 40, 3},  {5, 200, 30, 35, 3},  {9, 300, 10, 25, 2},  {17, 45, 60, 44, 3},
                     {1, 10, 5, 21, 2},    {2, 30, 8, 22, 2},    {3, 50, 11, 23, 2},   {6, 70, 14, 24, 2},
                     {7, 90, 17, 26, 2},   {8, 110, 20, 27, 2},  {10, 130, 23, 28, 2}, {11, 150, 26, 29, 2},
                     {12, 170, 29, 30, 2}, {13, 190, 32, 31, 2}, {14, 210, 35, 32, 2}, {15, 230, 38, 33, 2},
                     {16, 250, 41, 34, 2}, {18, 270, 44, 36, 2}, {19, 290, 47, 37, 2}, {20, 310, 50, 38, 2}};

}  // namespace

TEST(NmeaGpsd, TpvAndSkyEqualWhatWasPosted) {
    if (!vrtest::gpsd::available())
        GTEST_SKIP() << "gpsd or gpspipe missing";
    std::vector<std::vector<uint16_t>> script;
    std::vector<NmeaSat> sats;
    for (const Sat& s : kSats)
        sats.push_back({s.prn, s.az, s.el, s.cn0, s.status, false});
    for (int i = 0; i < kEpochs; ++i) {
        NmeaFix f;
        f.x = 4000000;
        f.latDeg = kLat;
        f.lonDeg = kLon;
        f.height = kHeight;
        f.geoid = kGeoid;
        f.speed = kSpeed;
        f.course = kCourse;
        f.pdop = 1.8;
        f.hdop = 0.9;
        f.vdop = 1.5;
        f.quality = 1;
        f.dim = 3;
        f.numUsed = 3;
        f.gpsUsed = (1u << 3) | (1u << 4) | (1u << 16);
        f.year = 26;
        f.month = 5;
        f.day = 4;
        f.hour = 12;
        f.minute = 35;
        f.msInMinute = (uint16_t)(1000 * (10 + i));
        script.push_back(nmea_nav_fix(f));
        script.push_back(nmea_nav_sats(sats));
    }

    // The last epoch's TPV, bounded wait.
    char last[32];
    snprintf(last, sizeof last, "2026-05-04T12:35:%02d.000Z", 10 + kEpochs - 1);
    vrtest::gpsd::Result r;
    ASSERT_NO_FATAL_FAILURE(vrtest::gpsd::play(script, {"-N", "-n", "-D", "3"}, last, &r));
    const std::string &tpv = r.tpv, &sky = r.sky, &out = r.out, &log = r.log;

    ASSERT_FALSE(tpv.empty()) << out << log;
    ASSERT_FALSE(sky.empty()) << out;
    EXPECT_EQ(str(tpv, "time"), last) << tpv;
    EXPECT_EQ(num(tpv, "mode"), 3);
    EXPECT_NEAR(num(tpv, "lat"), kLat, 2e-6) << tpv;  // 4 decimals of minutes
    EXPECT_NEAR(num(tpv, "lon"), kLon, 2e-6) << tpv;
    EXPECT_NEAR(num(tpv, "altHAE"), kHeight, 0.011) << tpv;
    EXPECT_NEAR(num(tpv, "altMSL"), kHeight - kGeoid, 0.011) << tpv;
    EXPECT_NEAR(num(tpv, "speed"), kSpeed, 0.03) << tpv;  // 0.1 knot
    EXPECT_NEAR(num(tpv, "track"), kCourse, 0.051) << tpv;
    EXPECT_NEAR(num(sky, "hdop"), 0.9, 0.051);
    EXPECT_NEAR(num(sky, "pdop"), 1.8, 0.051);
    EXPECT_NEAR(num(sky, "vdop"), 1.5, 0.051);
    for (const Sat& s : kSats) {
        size_t at = sky.find("{\"PRN\":" + std::to_string(s.prn) + ",");
        ASSERT_NE(at, std::string::npos) << s.prn << " " << sky;
        EXPECT_EQ(num(sky, "el", at), s.el) << sky;
        EXPECT_EQ(num(sky, "az", at), s.az) << sky;
        EXPECT_EQ(num(sky, "ss", at), s.cn0) << sky;
        size_t used = sky.find("\"used\":", at);
        ASSERT_NE(used, std::string::npos);
        bool want = s.prn == 4 || s.prn == 5 || s.prn == 17;
        EXPECT_EQ(sky.compare(used + 7, 4, "true") == 0, want) << s.prn << " " << sky;
    }
    for (const char* bad : vrtest::gpsd::log_errors())
        EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
}
