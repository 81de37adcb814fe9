// The fix and satellite reports read by a real consumer: the messages that
// NAV_sendFix and NAV_sendSatData build from the fixed navigation state
// (station 0759, 2005-04-02) go through the real NMEA package to a
// pseudo-terminal, gpsd reads the other side and gpspipe reports what gpsd
// understood: position, altitudes (ellipsoid and mean sea level, so the
// geoid separation), DOPs, UTC and the satellites in view must agree with
// the values computed independently. Needs gpsd and gpspipe: native lane
// only.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "report_fixture.h"
#include "vr_gpsd_nmea.h"

namespace {

using namespace reptest;
using vrtest::gpsd::num;
using vrtest::gpsd::str;

const int kEpochs = 20;

}  // namespace

TEST(ReportGpsd, TpvAndSkyShowTheReportedFix) {
    if (!vrtest::gpsd::available())
        GTEST_SKIP() << "gpsd or gpspipe missing";
    // The reports of kEpochs epochs, one second apart, in the WGS84 datum.
    SetFixedState();
    CF_DA_data = CF_DA_DATA{};
    CF_DA_data.a = 6378137.0;
    CF_DA_data.e2 = 0.00669437999014;
    CF_DA_data.b = 6356752.314245;
    CF_DA_data.index = 1;
    memcpy(CF_DA_data.name, "WGS 84          ", 16);
    std::vector<uint16_t> lastSat;
    std::vector<std::vector<uint16_t>> script;
    for (int i = 0; i < kEpochs; ++i) {
        UD_TM_data.current.tow_ms = (uint32_t)(kTowS * 1000.0) + 1000u * (uint32_t)i;
        UD_TM_data.current.tow_frac = 0.0;
        NAV_sendFix();
        NAV_sendSatData();
        const uint16_t* f = NAV_main_data.fix_msg;
        const uint16_t* s = NAV_main_data.sat_msg;
        script.emplace_back(f, f + qbp_total_words(f));
        script.emplace_back(s, s + qbp_total_words(s));
    }
    lastSat = script.back();

    // UTC of the last epoch: 00:29:47 (GPS less 13 s) plus the epochs, on
    // 2005-04-02; gpsd takes a date that old for a GPS week rollover and
    // reports it 1024 weeks (7168 days) later.
    char last[32];
    snprintf(last, sizeof last, "2024-11-16T00:%02d:%02d.000Z", (29 * 60 + 47 + kEpochs - 1) / 60,
             (47 + kEpochs - 1) % 60);
    vrtest::gpsd::Result r;
    ASSERT_NO_FATAL_FAILURE(vrtest::gpsd::play(script, {"-N", "-n", "-b", "-D", "3"}, last, &r));
    const std::string &tpv = r.tpv, &sky = r.sky, &out = r.out, &log = r.log;

    ASSERT_FALSE(tpv.empty()) << out << log;
    ASSERT_FALSE(sky.empty()) << out;
    double lat, lon, h;
    Wgs84(rmtest::kStation, &lat, &lon, &h);
    const double geoid = gs_GetUndulation(lat * 180 / M_PI, lon * 180 / M_PI);
    EXPECT_EQ(str(tpv, "time"), last) << tpv;
    EXPECT_EQ(num(tpv, "mode"), 3);
    EXPECT_NEAR(num(tpv, "lat"), lat * 180 / M_PI, 2e-6) << tpv;   // 4 decimals of minutes
    EXPECT_NEAR(num(tpv, "lon"), lon * 180 / M_PI, 2e-6) << tpv;
    EXPECT_NEAR(num(tpv, "altHAE"), h, 0.011) << tpv;
    EXPECT_NEAR(num(tpv, "altMSL"), h - geoid, 0.011) << tpv;
    EXPECT_NEAR(num(tpv, "geoidSep"), geoid, 0.011) << tpv;
    EXPECT_NEAR(num(sky, "hdop"), kDops[2], 0.051) << sky;
    EXPECT_NEAR(num(sky, "pdop"), kDops[1], 0.051) << sky;
    EXPECT_NEAR(num(sky, "vdop"), kDops[3], 0.051) << sky;
    // The GPS satellites of the last satellite message, in whole degrees.
    const int n = (lastSat[2] - 3) / 22;
    int checked = 0;
    for (int k = 0; k < n; ++k) {
        const uint16_t* it = lastSat.data() + 6 + 22 * k;
        if (it[0] > 32 || it[21] == 1)
            continue;
        size_t at = sky.find("{\"PRN\":" + std::to_string(it[0]) + ",");
        ASSERT_NE(at, std::string::npos) << it[0] << " " << sky;
        EXPECT_EQ(num(sky, "el", at), std::floor(Dbl(it, 11) * 180 / M_PI + 0.5)) << sky;
        EXPECT_EQ(num(sky, "az", at), std::floor(Dbl(it, 8) * 180 / M_PI + 0.5)) << sky;
        size_t used = sky.find("\"used\":", at);
        ASSERT_NE(used, std::string::npos);
        EXPECT_EQ(sky.compare(used + 7, 4, "true") == 0, it[21] == 3) << it[0] << " " << sky;
        ++checked;
    }
    EXPECT_GE(checked, 6);
    for (const char* bad : vrtest::gpsd::log_errors())
        EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
}
