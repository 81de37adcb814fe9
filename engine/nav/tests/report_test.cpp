// Fix message 0x0206 and satellite message 0x0207 from a fixed navigation
// state: the word images equal the committed golden images (the same on
// every host), and the fields agree with values computed here
// independently (IS-GPS-200 orbits, WGS84 and datum conversions, the GPS
// calendar and the leap seconds of 2005).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "report_fixture.h"
#include "krn_trace.h"
#include "sdb_int.h"
#include "vr_test.h"

namespace {

using namespace reptest;
typedef std::vector<uint16_t> Words;

std::string Hex(const Words& w) {
    std::string s;
    char b[8];
    for (size_t k = 0; k < w.size(); ++k) {
        snprintf(b, sizeof b, "%04x%c", w[k], (k % 8 == 7 || k + 1 == w.size()) ? '\n' : ' ');
        s += b;
    }
    return s;
}

// Sections "fix" and "sat" of the golden file: hex words after a "# name" line.
std::map<std::string, Words> Golden(void) {
    std::ifstream f(vrtest::source_dir() + "/engine/nav/tests/data/report_golden.txt");
    std::map<std::string, Words> out;
    std::string line, cur;
    while (std::getline(f, line)) {
        if (line.rfind("# ", 0) == 0) {
            std::istringstream is(line.substr(2));
            is >> cur;
            continue;
        }
        std::istringstream is(line);
        std::string h;
        while (is >> h)
            out[cur].push_back((uint16_t)strtoul(h.c_str(), nullptr, 16));
    }
    return out;
}

class Report : public ::testing::Test {
protected:
    Words fix, sat;
    void SetUp() override {
        SetFixedState();
        NAV_sendFix();
        NAV_sendSatData();
        const uint16_t* f = NAV_main_data.fix_msg;
        fix.assign(f, f + qbp_total_words(f));
        const uint16_t* s = NAV_main_data.sat_msg;
        sat.assign(s, s + qbp_total_words(s));
    }
};

TEST_F(Report, WordImagesEqualGolden) {
    auto g = Golden();
    if (g["fix"] != fix || g["sat"] != sat)
        printf("# fix\n%s# sat\n%s", Hex(fix).c_str(), Hex(sat).c_str());
    ASSERT_EQ(g["fix"].size(), 136u);
    ASSERT_EQ(fix.size(), 136u);
    for (size_t k = 0; k < fix.size(); ++k)
        EXPECT_EQ(fix[k], g["fix"][k]) << "fix word " << k;
    ASSERT_EQ(sat.size(), g["sat"].size()) << Hex(sat);
    for (size_t k = 0; k < sat.size(); ++k)
        EXPECT_EQ(sat[k], g["sat"][k]) << "sat word " << k;
}

// Civil date of a day count from 1970-01-01 (the public days-to-civil
// algorithm).
void CivilFromDays(int64_t z, int* y, int* m, int* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = (int)(doy - (153 * mp + 2) / 5 + 1);
    *m = (int)(mp < 10 ? mp + 3 : mp - 9);
    *y = (int)(yoe + era * 400 + (*m <= 2));
}

TEST_F(Report, FixFieldsAgreeWithIndependentValues) {
    const uint16_t* m = fix.data();
    EXPECT_EQ(m[0], 0x0206);
    EXPECT_EQ(m[1] & 0x1F, 3);
    EXPECT_EQ(m[2], 133);
    EXPECT_EQ(m[3], rmtest::kWeek);
    EXPECT_EQ(qbp_get32(m, 4), 5000u);
    EXPECT_EQ(qbp_get32(m, 6), (uint32_t)(kTowS * 1000.0));
    EXPECT_EQ(Dbl(m, 8), 0.25);
    double lat, lon, h;
    Wgs84(rmtest::kStation, &lat, &lon, &h);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(Dbl(m, 11 + 3 * k), rmtest::kStation[k], 0.01);
    EXPECT_NEAR(Dbl(m, 20), lat, 1e-9);
    EXPECT_NEAR(Dbl(m, 23), lon, 1e-9);
    EXPECT_NEAR(Dbl(m, 26), h, 0.001);
    // North, east, up of the ECEF velocity.
    const double sl = std::sin(lat), cl = std::cos(lat), so = std::sin(lon), co = std::cos(lon);
    const double vn = -sl * co * kVel[0] - sl * so * kVel[1] + cl * kVel[2];
    const double ve = -so * kVel[0] + co * kVel[1];
    const double vu = cl * co * kVel[0] + cl * so * kVel[1] + sl * kVel[2];
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(Dbl(m, 29 + 3 * k), kVel[k], 1e-8);
    EXPECT_NEAR(Dbl(m, 38), vn, 1e-8);
    EXPECT_NEAR(Dbl(m, 41), ve, 1e-8);
    EXPECT_NEAR(Dbl(m, 44), vu, 1e-8);
    EXPECT_NEAR(Dbl(m, 47), std::hypot(vn, ve), 1e-8);
    EXPECT_NEAR(Dbl(m, 50), 60.0, 1e-7);
    EXPECT_EQ(Dbl(m, 53), -1234.0);
    EXPECT_EQ(Dbl(m, 56), 56.0);
    EXPECT_EQ(Dbl(m, 59), 3.0);
    const int dopWord[5] = {74, 62, 68, 65, 71};   // GDOP, PDOP, HDOP, VDOP, TDOP
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(Dbl(m, dopWord[k]), kDops[k]) << k;
    // Masks and count from the channel table.
    uint32_t gps = 0;
    for (int k = 0; k < kNumChannels; ++k)
        if (kChannels[k].reported)
            gps |= 1u << (kChannels[k].prn - 1);
    EXPECT_EQ(qbp_get32(m, 80), gps);
    EXPECT_EQ(qbp_get32(m, 82), 1u << (kSbasPrn - 120));
    EXPECT_EQ(m[84], 5);
    EXPECT_EQ(m[85], 0);
    EXPECT_EQ(m[86], 0x0301);
    // UTC: GPS seconds since 1980-01-06 less the leap seconds.
    const int64_t gpsS = (int64_t)rmtest::kWeek * 604800 + (int64_t)kTowS - kLeapSeconds;
    const int64_t unixS = gpsS + 315964800;
    int y, mo, d;
    CivilFromDays(unixS / 86400, &y, &mo, &d);
    const int sod = (int)(unixS % 86400);
    EXPECT_EQ(m[87], ((y % 100) << 9) | (mo << 5) | d);
    EXPECT_EQ(m[88], ((sod / 3600) << 6) | (sod / 60 % 60));
    EXPECT_EQ(m[89], (sod % 60) * 1000);
    EXPECT_EQ(m[87], (5 << 9) | (4 << 5) | 2);   // 2005-04-02 00:29:47
    EXPECT_NEAR(Dbl(m, 90), gs_GetUndulation(lat * 180 / M_PI, lon * 180 / M_PI), 1e-6);
    // Datum: the station shifted and put on the Bessel ellipsoid.
    const double shifted[3] = {rmtest::kStation[0] - kShift[0], rmtest::kStation[1] - kShift[1],
                               rmtest::kStation[2] - kShift[2]};
    double dlat, dlon, dh;
    Geodetic(shifted, kBesselA, kBesselF * (2 - kBesselF), &dlat, &dlon, &dh);
    EXPECT_NEAR(Dbl(m, 93), dlat - lat, 1e-9);
    EXPECT_NEAR(Dbl(m, 96), dlon - lon, 1e-9);
    EXPECT_NEAR(Dbl(m, 99), dh - h, 0.001);
    EXPECT_EQ(m[102], 2);
    EXPECT_EQ(m[103], 0x7F);
    char name[16];
    qbp_get_bytes(m, 208, name, 16);
    EXPECT_EQ(std::string(name, 16), std::string(kDatumName, 16));
    for (int k = 0; k < 7; ++k)
        EXPECT_EQ(Dbl(m, 112 + 3 * k), kAcc[k]) << k;
    for (int w : {77, 78, 79, 133, 134, 135})
        EXPECT_EQ(m[w], 0) << w;
    EXPECT_EQ(g_agCalls, std::vector<uint16_t>{0x0206});
}

TEST_F(Report, SatelliteItemsAgreeWithIndependentValues) {
    const uint16_t* m = sat.data();
    struct Want {
        uint16_t prn, status, cn0;
        bool direction, range;
    } want[] = {
        // 41, 42, 42 dB-Hz agree within 1 of their mean 42: 44 each; 24 at
        // 30 dB-Hz gets the floor; 129 is an SBAS satellite in use; 19 is
        // tracked, not used; 13 is below the horizon; 7 had
        // cross-correlations; 8 and 1 are visible, untracked (PRN 32 down).
        {11, 3, 44, true, true}, {20, 3, 44, true, true},  {28, 3, 44, true, true},
        {24, 3, 33, true, true}, {129, 3, 37, true, true}, {19, 2, 35, true, true},
        {13, 1, 33, false, false}, {8, 2, 0, true, false}, {1, 2, 0, true, false}};
    const int n = sizeof want / sizeof want[0];
    ASSERT_EQ(m[2], 22 * n + 3);
    EXPECT_EQ(m[0], 0x0207);
    EXPECT_EQ((Words{m[3], m[4], m[5]}), (Words{0, 0, 0}));
    auto eph = rmtest::Ephemerides();
    for (int k = 0; k < n; ++k) {
        const uint16_t* it = m + 6 + 22 * k;
        const Want& w = want[k];
        SCOPED_TRACE(w.prn);
        EXPECT_EQ(it[0], w.prn);
        EXPECT_EQ(it[1], 0);
        EXPECT_EQ(it[21], w.status);
        EXPECT_EQ(it[20], w.cn0);
        double s[3];
        if (w.prn == kSbasPrn) {
            memcpy(s, kGeoPos, sizeof s);
        } else {
            ASSERT_TRUE(eph.count(w.prn));
            SatAtReception(eph[w.prn], s);
        }
        double az, el, slat, slon, sh;
        AzEl(s, &az, &el);
        Wgs84(s, &slat, &slon, &sh);
        if (w.direction) {
            EXPECT_NEAR(Dbl(it, 8), az, 0.0015);
            EXPECT_NEAR(Dbl(it, 11), el, 0.0015);
        } else {
            EXPECT_EQ(Dbl(it, 8), 0.0);
            EXPECT_EQ(Dbl(it, 11), 0.0);
        }
        const double range = std::sqrt(std::pow(s[0] - rmtest::kStation[0], 2) +
                                       std::pow(s[1] - rmtest::kStation[1], 2) +
                                       std::pow(s[2] - rmtest::kStation[2], 2));
        if (w.range)
            EXPECT_NEAR(Dbl(it, 14), range, 30.0);
        else
            EXPECT_EQ(Dbl(it, 14), 0.0);
        EXPECT_NEAR(Dbl(it, 2), slat, 2e-5);
        EXPECT_NEAR(Dbl(it, 5), slon, 2e-5);
        EXPECT_EQ((Words{it[17], it[18], it[19]}), (Words{0, 0, 0}));
    }
    // The reported filtered C/N0 is kept in the channel table.
    EXPECT_EQ(MP_QT_data[MP_QT_ENTRY(0) + MP_QT_W_CN0_REPORT] & 0xFF, 42);
    EXPECT_EQ(MP_QT_data[MP_QT_ENTRY(3) + MP_QT_W_CN0_REPORT] & 0xFF, 30);
}

// ------------------------------------------------------------ rules

class ReportRules : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        ClearReportState();
    }
    void TearDown() override { ClearReportState(); }
    static void Clean(uint16_t ch, uint16_t prn, uint16_t cn0) {
        SetChannel(ch, prn, cn0);
    }
};

TEST_F(ReportRules, FilteredCn0Steps) {
    struct Case {
        uint16_t state, cn0;     // 1/256 dB-Hz, dB-Hz
        uint16_t after, whole;
    } cases[] = {
        {0xFFFF, 40, 10240, 40},   // restart: the epoch's value at once
        {10240, 50, 11520, 45},    // (2560 x 32 + 32) >> 6 = 1280 up
        {12800, 40, 11521, 45},    // the same step down rounds toward the old value
        {2800, 13, 2850, 11},      // weak: gain 12 held to 6
        {4800, 19, 4803, 18},      // small error: gain 3
        {6300, 19, 5740, 22},      // both below 6400: gain 32 held to 25
        {6000, 30, 6840, 26},      // one above 6400: gain 32
        {10240, 39, 10229, 39},    // -768 / 64 moves by -11
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << " " << c.cn0);
        SetChannel(2, 5, c.cn0);
        MP_QT_data[MP_QT_ENTRY(2) + MP_QT_W_CN0_FILTER] = c.state;
        EXPECT_EQ(NAV_GetFilteredChannelMeanCn0(2), c.whole);
        EXPECT_EQ(MP_QT_data[MP_QT_ENTRY(2) + MP_QT_W_CN0_FILTER], c.after);
    }
    EXPECT_EQ(NAV_GetFilteredChannelMeanCn0(16), 0);
}

TEST_F(ReportRules, CrossChannelMean) {
    struct Case {
        std::vector<uint16_t> cn0;     // reported C/N0 of channels 0..
        bool lna;
        std::vector<uint16_t> after;   // reported after
        std::vector<uint16_t> items;   // item C/N0 after (items start at 99)
    } cases[] = {
        {{41, 42, 42}, false, {42, 42, 42}, {44, 44, 44}},
        {{41, 42, 42}, true, {42, 42, 42}, {45, 45, 45}},
        {{40, 43}, false, {40, 43}, {99, 99}},
        {{36, 41, 42}, false, {36, 42, 42}, {99, 44, 44}},
        {{41, 30}, false, {41, 30}, {99, 99}},
    };
    for (const Case& c : cases) {
        ClearReportState();
        if (c.lna) {
            CF_AL_data.lna_config = 1;
            RM_RF_data.rf_type = 33300;
        }
        uint16_t* m = NAV_main_data.sat_msg;
        m[2] = (uint16_t)(22 * c.cn0.size() + 3);
        uint16_t mask = 0;
        for (size_t k = 0; k < c.cn0.size(); ++k) {
            MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_CN0_REPORT] = (uint16_t)(0x5500 | c.cn0[k]);
            m[6 + 22 * k + 20] = 99;
            mask |= (uint16_t)(1u << k);
        }
        NAV_FilterCrossChannelMeanCn0(mask);
        for (size_t k = 0; k < c.cn0.size(); ++k) {
            EXPECT_EQ(MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_CN0_REPORT], 0x5500 | c.after[k]) << k;
            EXPECT_EQ(m[6 + 22 * k + 20], c.items[k]) << k;
        }
    }
}

TEST_F(ReportRules, FixStatusMasksAndCount) {
    struct Case {
        bool valid;
        int gps;             // reported GPS channels
        uint16_t status, count;
        uint32_t sbas;
        bool dr = false;     // dead-reckoned
        bool timeKnown = true;
    } cases[] = {
        {true, 0, 0, 0, 0},            // valid but no satellite: no fix
        {true, 0, 0, 0, 0, false, false},
        {true, 2, 0x0201, 2, 0},
        {true, 3, 0x0201, 4, 1u << 4},
        {true, 4, 0x0301, 5, 1u << 4},
        {false, 4, 0, 4, 0},
        {true, 0, 0x0206, 0, 0, true},         // dead-reckoned: quality 6
        {true, 4, 0x0306, 5, 1u << 4, true},
        {true, 0, 0, 0, 0, true, false},       // dead-reckoned at no known time
        {false, 0, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.valid << " " << c.gps << " dr " << c.dr << " time " << c.timeKnown);
        ClearReportState();
        EXT_SBAS_interface.SBAS_get_usage = [](uint16_t prn) { return prn == 124 || prn == 125 ? 3 : 2; };
        NavState.mode = (uint16_t)((c.valid ? NAV_MODE_FIX_VALID : 0) | (c.dr ? NAV_MODE_DEAD_RECKONED : 0));
        if (c.timeKnown) {
            UD_TM_data.current.week = 1316;
            UD_TM_data.current.tow_ms = 518430000u;
        }
        uint32_t gps = 0;
        for (int k = 0; k < c.gps; ++k) {
            Clean((uint16_t)k, (uint16_t)(3 + 5 * k), 40);
            NavState.reported_mask |= (uint16_t)(1u << k);
            gps |= 1u << (2 + 5 * k);
        }
        Clean(8, 124, 40);      // in use
        Clean(9, 126, 40);      // tracked only
        Clean(10, 33, 40);      // not a GPS PRN, even when reported
        Clean(11, 31, 40);      // GPS, not reported
        NavState.reported_mask |= (1u << 10) | (1u << 8);
        NAV_sendFix();
        const uint16_t* m = NAV_main_data.fix_msg;
        EXPECT_EQ(m[86], c.status);
        EXPECT_EQ(m[84], c.count);
        EXPECT_EQ(qbp_get32(m, 80), gps);
        EXPECT_EQ(qbp_get32(m, 82), c.sbas);
    }
}

TEST_F(ReportRules, UnknownTimeAltitudeAndGeoid) {
    struct Case {
        bool valid;
        double alt;
        bool fix_off, geoid_fn;
        double want_alt;
        bool want_geoid;
    } cases[] = {
        {false, -100.0, false, true, 0.0, true},   // below min_alt without a fix
        {false, -50.0, false, true, -50.0, true},
        {true, -100.0, false, true, -100.0, true},
        {true, 30.0, true, true, 30.0, false},     // fix computation switched off
        {true, 30.0, false, false, 30.0, false},   // no geoid function
    };
    for (const Case& c : cases) {
        ClearReportState();
        CF_DY_data.min_alt = -60;
        NavState.mode = c.valid ? NAV_MODE_FIX_VALID : 0;
        CF_CL_data = c.fix_off ? CF_CL_NO_FIX : 0;
        if (c.geoid_fn)
            GS_interface = gs_GetUndulation;
        UD_UP_data.lat = 0.6;
        UD_UP_data.lon = 2.4;
        UD_UP_data.alt = c.alt;
        UD_UP_calcSinCosFromLla(&UD_UP_data);
        UD_UP_calcXyzFromLla(&UD_UP_data);
        NAV_sendFix();
        const uint16_t* m = NAV_main_data.fix_msg;
        EXPECT_EQ((Words{m[3], m[6], m[7]}), (Words{0, 0, 0}));
        // No time: the UTC words lie outside the clock, the date is not set.
        EXPECT_EQ((Words{m[87], m[88], m[89]}), (Words{80u << 9, 0xFFFF, 0xFFFF}));
        EXPECT_NEAR(Dbl(m, 26), c.want_alt, 1e-6) << c.alt;
        EXPECT_NEAR(Dbl(m, 90), c.want_geoid ? gs_GetUndulation(0.6 * 180 / M_PI, 2.4 * 180 / M_PI) : 0.0, 1e-6);
        EXPECT_NEAR(Dbl(m, 99), 0.0, 1e-6);   // WGS84 datum: no difference
    }
}

TEST_F(ReportRules, EmptySatelliteMessageAndTunnel) {
    NAV_sendSatData();
    EXPECT_EQ(NAV_main_data.sat_msg[2], 3);
    // In a tunnel the C/N0 is 0 and the filter does not run; the LNA adds 1.
    Clean(0, 5, 40);
    NavState.mode = NAV_MODE_TUNNEL;
    NAV_sendSatData();
    EXPECT_EQ(NAV_main_data.sat_msg[2], 25);
    EXPECT_EQ(NAV_main_data.sat_msg[6 + 20], 0);
    EXPECT_EQ(MP_QT_data[MP_QT_ENTRY(0) + MP_QT_W_CN0_FILTER], 0xFFFF);
    NavState.mode = 0;
    CF_AL_data.lna_config = 1;
    RM_RF_data.rf_type = 33300;
    NAV_sendSatData();
    EXPECT_EQ(NAV_main_data.sat_msg[6 + 20], 43);
    EXPECT_EQ(NAV_main_data.sat_msg[6 + 21], 1);   // no direction, not used
}

// While fix computation is off the previous message's directions are used,
// except at the cursor, which moves one position every second epoch.
TEST_F(ReportRules, DirectionCacheWhileFixOff) {
    CF_CL_data = CF_CL_NO_FIX;
    uint16_t* m = NAV_main_data.sat_msg;
    const uint16_t prns[3] = {5, 6, 7};
    m[2] = 22 * 3 + 3;
    for (int k = 0; k < 3; ++k) {
        Clean((uint16_t)k, prns[k], 40);
        m[6 + 22 * k] = prns[k];
        QPOSLIB_DBL_dbl2qbp(m + 6 + 22 * k + 8, 1.0 + k);
        QPOSLIB_DBL_dbl2qbp(m + 6 + 22 * k + 11, 0.5 + 0.1 * k);
    }
    // Epoch by epoch: which of the three keep their direction.
    const std::vector<std::vector<bool>> want = {
        {true, true, true}, {true, false, true}, {true, false, true}, {true, false, false}};
    for (size_t e = 0; e < want.size(); ++e) {
        NAV_sendSatData();
        ASSERT_EQ(m[2], 22 * 3 + 3);
        for (int k = 0; k < 3; ++k) {
            const uint16_t* it = m + 6 + 22 * k;
            SCOPED_TRACE(testing::Message() << "epoch " << e << " prn " << prns[k]);
            EXPECT_EQ(it[0], prns[k]);
            if (want[e][k]) {
                EXPECT_NEAR(Dbl(it, 8), 1.0 + k, 1e-9);
                EXPECT_NEAR(Dbl(it, 11), 0.5 + 0.1 * k, 1e-9);
                EXPECT_EQ(it[21], 2);
            } else {
                EXPECT_EQ(Dbl(it, 11), 0.0);
                EXPECT_EQ(it[21], 1);
            }
            EXPECT_EQ(Dbl(it, 14), 0.0);
            EXPECT_EQ(Dbl(it, 2), 0.0);
        }
    }
    // With fix computation on, the cache is not consulted.
    CF_CL_data = 0;
    NAV_sendSatData();
    EXPECT_EQ(m[6 + 21], 1);
}

// A flagged integrity status gives status 5, tracked or only visible; a
// channel whose PRN is neither GPS nor SBAS raises no assertion.
TEST_F(ReportRules, FlaggedIntegrity) {
    SDB_INT_clear(1);
    SDB_INT_SetHealthStatus(5, 0, 0);
    SDB_INT_SetHealthStatus(6, 0, 0);
    ASSERT_EQ(SDB_INT_GetIntegrityStatus(5), -1);
    CF_CL_data = CF_CL_NO_FIX;
    uint16_t* m = NAV_main_data.sat_msg;
    m[2] = 22 + 3;
    m[6] = 6;
    QPOSLIB_DBL_dbl2qbp(m + 6 + 8, 1.0);
    QPOSLIB_DBL_dbl2qbp(m + 6 + 11, 0.5);
    g_rmVisSatsMask = 1u << 5;
    Clean(0, 5, 40);
    NavState.reported_mask = 1;
    Clean(1, 7, 40);
    Clean(2, 0, 40);
    memset(QPOS_assertMsg, 0, sizeof QPOS_assertMsg);
    NAV_sendSatData();
    ASSERT_EQ(m[2], 22 * 4 + 3);
    const uint16_t want[4][3] = {{5, 5, 42}, {7, 1, 42}, {0, 1, 42}, {6, 5, 0}};   // PRN, status, C/N0
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ((Words{m[6 + 22 * k], m[6 + 22 * k + 21], m[6 + 22 * k + 20]}),
                  (Words{want[k][0], want[k][1], want[k][2]}))
            << k;
    EXPECT_EQ(QPOS_assertMsg[0], 0);
}

TEST_F(ReportRules, CacheCountFromPreviousMessage) {
    CF_CL_data = CF_CL_NO_FIX;
    struct Case {
        uint16_t plen;
        uint16_t count;
        bool assertion;
    } cases[] = {{355, 16, false}, {22 * 20 + 3, 16, true}, {3, 0, false}, {0, 0, false}, {2, 0, false}};
    uint16_t prev[1200] = {};
    for (int k = 0; k < 50; ++k)
        prev[6 + 22 * k] = (uint16_t)(k + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plen);
        memset(QPOS_assertMsg, 0, sizeof QPOS_assertMsg);
        prev[2] = c.plen;
        NAV_SAT_DIR_CACHE cache;
        NAV_initSatInfoCache(&cache, prev);
        EXPECT_EQ(cache.count, c.count);
        EXPECT_EQ(QPOS_assertMsg[0] == 0x0503 && QPOS_assertMsg[3] == 41, c.assertion);
        if (c.count) {
            EXPECT_EQ(cache.entry[15].prn, 16);
        }
    }
    // Directions out of the 16-bit mrad range are held at its ends.
    prev[2] = 22 + 3;
    QPOSLIB_DBL_dbl2qbp(prev + 6 + 8, 1e9);
    QPOSLIB_DBL_dbl2qbp(prev + 6 + 11, -1e9);
    NAV_SAT_DIR_CACHE cache;
    NAV_initSatInfoCache(&cache, prev);
    EXPECT_EQ(cache.entry[0].azimuth, 32767);
    EXPECT_EQ(cache.entry[0].elevation, -32768);
}

}  // namespace
