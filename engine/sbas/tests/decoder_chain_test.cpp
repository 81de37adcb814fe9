// The decoder with its real neighbours (frame, selection, IGP band tables
// and grid window, satellite database integrity): messages built with
// parity go in through SBAS_HandleMsg; the grid cells are checked at IGP
// positions listed here from the public band definitions (bands 0-8: eight
// 5-degree columns of 27/23 IGPs, south to north, 85 N at 180 W, 90 W, 0,
// 90 E and 85 S at 140 W, 50 W, 40 E, 130 E; band 9: 60 N every 5 degrees,
// 65, 70, 75 N every 10, 85 N every 30, from 180 W).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "sbas_data.h"
#include "sbas_decoder.h"
#include "sbas_igpwin.h"
#include "sbas_msg.h"
#include "sbas_select.h"
#include "sdb_int.h"

using namespace vr_gnss;

namespace {

using Igp = std::pair<int, int>;   // latitude, longitude

std::vector<Igp> BandIgps(int band) {
    std::vector<Igp> v;
    if (band == 9) {
        for (int lon = -180; lon < 180; lon += 5)
            v.push_back({60, lon});
        for (int lat : {65, 70, 75})
            for (int lon = -180; lon < 180; lon += 10)
                v.push_back({lat, lon});
        for (int lon = -180; lon < 180; lon += 30)
            v.push_back({85, lon});
        return v;
    }
    for (int c = 0; c < 8; ++c) {
        int lon = -180 + 40 * band + 5 * c;
        bool n85 = lon == -180 || lon == -90 || lon == 0 || lon == 90;
        bool s85 = lon == -140 || lon == -50 || lon == 40 || lon == 130;
        if (s85)
            v.push_back({-85, lon});
        if (c % 2 == 0)
            for (int lat : {-75, -65})
                v.push_back({lat, lon});
        for (int lat = -55; lat <= 55; lat += 5)
            v.push_back({lat, lon});
        if (c % 2 == 0)
            for (int lat : {65, 75})
                v.push_back({lat, lon});
        if (n85)
            v.push_back({85, lon});
    }
    return v;
}

int Givd(int band, int k) { return (band * 37 + k * 7 + 3) % 511; }

class Chain : public ::testing::Test {
protected:
    void SetUp() override {
        SBAS_initialize();
        SDB_INT_init();
        SDB_INT_clear(1);
        SBAS_data.lat = 47.3;
        SBAS_data.lon = 8.6;
        SBAS_data.pos_valid = 1;
        SBAS_UpdatePosition();
    }
    void Feed(int prn, const SbasMsg& m, uint32_t stamp = 500) {
        uint16_t q[VR_SBAS_SF_MSG_WORDS];
        BuildSbasSubframeMsg(q, prn, stamp, m);
        SBAS_HandleMsg(q);
    }
};

TEST_F(Chain, BandCounts) {
    const size_t want[] = {201, 201, 201, 201, 201, 201, 201, 201, 200, 192};
    for (int b = 0; b < 10; ++b)
        EXPECT_EQ(BandIgps(b).size(), want[b]) << b;
}

// Full masks of bands 4 (the user's) and 9, then every delay block: each
// IGP that the window holds carries its GIVD and GIVEI and channel 0.
TEST_F(Chain, DelaysReachTheGrid) {
    std::vector<int> all;
    for (int n = 1; n <= 201; ++n)
        all.push_back(n);
    Feed(124, SbasType18(2, 4, 1, all));
    Feed(124, SbasType18(2, 9, 1, all));
    EXPECT_TRUE(SBAS_data.flags & SBAS_FLAG_BAND9);
    SBAS_UpdatePosition();
    for (int band : {4, 9}) {
        int n = (int)BandIgps(band).size();
        for (int block = 0; block * 15 < n; ++block) {
            SbasIgpDelay d[15];
            for (int i = 0; i < 15; ++i) {
                d[i].givd = Givd(band, 15 * block + i);
                d[i].givei = (15 * block + i) % 15;
            }
            Feed(124, SbasType26(band, block, d, 1));
        }
    }
    // Expected cells: band 9 was sent last, so it holds the IGPs both bands
    // define (65 and 75 N every 10 degrees).
    std::map<Igp, uint16_t> want;
    for (int band : {4, 9}) {
        std::vector<Igp> igps = BandIgps(band);
        for (size_t k = 0; k < igps.size(); ++k)
            want[igps[k]] = (uint16_t)(0x2000 | (Givd(band, (int)k) << 4) | (k % 15));
    }
    int found = 0;
    for (const auto& w : want) {
        uint16_t* cell = nullptr;
        if (!SBAS_GetIGPData((int16_t)w.first.first, (int16_t)w.first.second, &cell))
            continue;
        ++found;
        EXPECT_EQ(*cell, w.second) << w.first.first << " " << w.first.second;
    }
    EXPECT_GE(found, 60);
    // Clearing the GEO's ionospheric data takes its bit off every cell.
    SBAS_ClearIonoChannelData(0);
    uint16_t* cell = nullptr;
    ASSERT_TRUE(SBAS_GetIGPData(45, 5, &cell));
    EXPECT_EQ(*cell & SBAS_CELL_CHAN_MASK, 0);
}

// GEO almanacs through the selection come back in metres; a provider-0
// GEO's type 0 puts its search entry into test mode.
TEST_F(Chain, AlmanacAndTestMode) {
    SbasGeoAlmParams a;
    a.prn = 126;
    a.health = 0x03;   // provider 0
    a.x = 38129600.0;
    a.y = -14000000.0;
    a.z = 52000.0;
    SbasGeoAlmParams b = a;
    b.prn = 133;
    b.health = 0x10;   // provider 1
    Feed(126, SbasType17({a, b}, 100));
    SBAS_GEO_ALMANAC out;
    ASSERT_EQ(SBAS_get_almanac(126, &out), 1);
    EXPECT_EQ(out.health, 0x03);
    EXPECT_NEAR(out.x, a.x, 1300.0);
    EXPECT_NEAR(out.y, a.y, 1300.0);
    EXPECT_NEAR(out.z, a.z, 13000.0);
    EXPECT_EQ(SBAS_SEL_GetServiceProviderId(133), 1);

    Feed(133, SbasType0());
    uint16_t i133 = SBAS_SEL_GetSearchPrnIndex(133);
    EXPECT_FALSE(SBAS_data.table[i133].flags & SBAS_SE_TEST);
    Feed(126, SbasType0());
    uint16_t i126 = SBAS_SEL_GetSearchPrnIndex(126);
    ASSERT_EQ(SBAS_data.table[i126].prn, 126);
    EXPECT_TRUE(SBAS_data.table[i126].flags & SBAS_SE_TEST);
    Feed(126, SbasType1({1}, 0));
    EXPECT_EQ(SBAS_data.ch[SBAS_GetChannelByPrn(126)].iodp_pending, 255);
    for (int e = 0; e < SBAS_TEST_EPOCHS; ++e)
        SBAS_HandleTick();
    i126 = SBAS_SEL_GetSearchPrnIndex(126);
    EXPECT_FALSE(SBAS_data.table[i126].flags & SBAS_SE_TEST);
}

// Integrity classes read back through the database after a mask and a
// fast-correction block.
TEST_F(Chain, IntegrityClasses) {
    Feed(131, SbasType1({3, 9, 17, 131}, 2));
    int fc[13] = {}, u[13] = {2, 14, 15, 13};
    Feed(131, SbasTypeFast(2, 0, 2, fc, u));
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(3), 1);
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(9), 0);
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(17), -1);
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(131), 1);
    EXPECT_EQ(SBAS_get_usage(131), 3);
    SBAS_ClearIntegrityChannelData(0);
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(3), 0);
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(17), 0);
}

}  // namespace
