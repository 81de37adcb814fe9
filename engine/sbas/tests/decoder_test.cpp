// SBAS message decoder on messages assembled by the test equipment from the
// public message format (with parity). Health states are read back from the
// satellite database's source-2 table by its nibble layout. The selection,
// the grid-window and IGP-band lookups and the trace are stand-ins here
// (link-time wrappers), so what the decoder hands them is recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "krn_trace.h"
#include "sbas_data.h"
#include "sbas_decoder.h"
#include "sbas_iono.h"
#include "sbas_msg.h"
#include "sbas_select.h"
#include "sdb_int.h"

using namespace vr_gnss;

// The frame's state record, unless the frame's own object is linked.
__attribute__((weak)) SBAS_DATA SBAS_data;

namespace {

struct Rec {
    std::vector<std::string> calls;
    std::vector<uint16_t> bad_health;
    std::vector<std::pair<uint16_t, uint16_t>> coverage;
    std::vector<std::pair<uint16_t, int>> test_status;
    std::vector<uint16_t> alm_pos;
    std::vector<std::string> traces;
    std::map<uint16_t, int16_t> provider;   // GEO PRN -> provider, absent = no almanac
    std::map<std::pair<int, int>, uint16_t> cells;   // grid window stand-in
    std::vector<uint16_t> cleared_igp_channels;
};
Rec rec;

}  // namespace

extern "C" {
void __wrap__Z10SBAS_tracePKcz(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    rec.traces.push_back(buf);
}
void __wrap__Z19SBAS_SEL_HandleTickv() { rec.calls.push_back("tick"); }
void __wrap__Z25SBAS_SEL_SetPrnTestStatusti(uint16_t prn, int on) {
    rec.test_status.push_back({prn, on});
    for (auto& e : SBAS_data.table)
        if (e.prn == prn)
            e.flags = on ? (uint16_t)(e.flags | SBAS_SE_TEST) : (uint16_t)(e.flags & ~SBAS_SE_TEST);
}
uint16_t __wrap__Z26SBAS_SEL_GetSearchPrnIndext(uint16_t prn) {
    for (uint16_t i = 0; i < SBAS_PRN_NUM; ++i)
        if (SBAS_data.table[i].prn == prn)
            return i;
    return 0;
}
void __wrap__Z26SBAS_SEL_UpdateGeoAlmanacsPKjPt(const uint32_t*, uint16_t* pos) {
    rec.alm_pos.push_back(*pos);
}
void __wrap__Z27SBAS_SEL_HandlePrnBadHealtht(uint16_t prn) { rec.bad_health.push_back(prn); }
void __wrap__Z27SBAS_SEL_SetPrnCoverageMasktt(uint16_t prn, uint16_t bits) {
    rec.coverage.push_back({prn, bits});
}
int16_t __wrap__Z29SBAS_SEL_GetServiceProviderIdt(uint16_t prn) {
    auto it = rec.provider.find(prn);
    return it == rec.provider.end() ? -1 : it->second;
}
void __wrap__Z24SBAS_ClearIGPChannelDatat(uint16_t ch) { rec.cleared_igp_channels.push_back(ch); }
// IGP n of a band sits at latitude n, longitude 10 x band in this stand-in.
int __wrap__Z14GetIGPPositionPsS_tt(int16_t* lat, int16_t* lon, uint16_t band, uint16_t index) {
    if (band > 10 || index > 200)
        return 0;
    *lat = (int16_t)index;
    *lon = (int16_t)(10 * band);
    return 1;
}
// The window holds latitudes 0..99.
int __wrap__Z15SBAS_GetIGPDatassPPt(int16_t lat, int16_t lon, uint16_t** cell) {
    if (lat < 0 || lat >= 100)
        return 0;
    *cell = &rec.cells[{lat, lon}];
    return 1;
}
}

namespace {

// Mask lookups written here from the band record layout.
const SBAS_IGP_BAND* FindBand(uint16_t ch, uint16_t iodi, uint16_t band) {
    for (int b = 0; b < 2; ++b) {
        const SBAS_IGP_MASK_SET& s = SBAS_data.ch[ch].igp[b];
        if (s.iodi != iodi)
            continue;
        for (const auto& r : s.band)
            if ((r.w[12] & SBAS_BAND_VALID) && (r.w[12] & 0xF) == band)
                return &r;
    }
    return nullptr;
}
bool MaskBit(const SBAS_IGP_BAND& r, int k) { return (r.w[k / 16] >> (15 - k % 16)) & 1; }

}  // namespace

extern "C" {
int __wrap__Z17IsIGPMaskReceivedttt(uint16_t ch, uint16_t iodi, uint16_t band) {
    return FindBand(ch, iodi, band) != nullptr;
}
int __wrap__Z16SearchIGPMaskBitttttPt(uint16_t ch, uint16_t iodi, uint16_t band, uint16_t n,
                                      uint16_t* bit) {
    const SBAS_IGP_BAND* r = FindBand(ch, iodi, band);
    int count = band == 8 ? 200 : band >= 9 ? 192 : 201;
    for (int k = 0, seen = 0; r && k < count; ++k)
        if (MaskBit(*r, k) && seen++ == n) {
            *bit = (uint16_t)k;
            return 1;
        }
    return 0;
}
}

namespace {

// Source-2 health state from the table layout: PRN 1..32 and 120..138 as
// entries 1..51, four nibbles a word, entry 0 in the lowest nibble.
int Health(int prn) {
    int e = prn <= 32 ? prn : prn - 87;
    uint16_t w = SDB_INT_data.msg[SDB_INT_W_HEALTH + 13 * 2 + e / 4];
    return (w >> (4 * (e % 4))) & 0xF;
}

class Decoder : public ::testing::Test {
protected:
    void SetUp() override {
        rec = Rec();
        std::memset(&SBAS_data, 0, sizeof SBAS_data);
        for (uint16_t k = 0; k < KAVEX_SBAS_SAT_NUM; ++k)
            SBAS_InitChannel(k);
        for (uint16_t i = 0; i < SBAS_PRN_NUM; ++i)
            SBAS_data.table[i].prn = (uint16_t)(120 + i);
        SBAS_data.pos_valid = 1;
        SBAS_data.lat = 45.0;
        SBAS_data.lon = 10.0;
        SDB_INT_init();
        SDB_INT_clear(1);   // tables loaded, every state 2
    }
    void Feed(int prn, const SbasMsg& m, uint32_t stamp = 1000) {
        ASSERT_TRUE(SbasParityOk(m));
        uint16_t q[VR_SBAS_SF_MSG_WORDS];
        BuildSbasSubframeMsg(q, prn, stamp, m);
        SBAS_HandleMsg(q);
    }
    static SbasMsg Fast(int type, int iodf, int iodp, std::vector<int> udrei) {
        int fc[13] = {}, u[13] = {};
        for (size_t i = 0; i < 13; ++i)
            u[i] = i < udrei.size() ? udrei[i] : 0;
        for (int i = 0; i < 13; ++i)
            fc[i] = 0xABC ^ (i * 37);   // corrections are skipped, not read
        return SbasTypeFast(type, iodf, iodp, fc, u);
    }
};

TEST(SbasBits, Readers) {
    SbasMsg m = SbasTypeFill(63, 5);
    uint32_t w[8];
    SbasToWords(m, w);
    struct { uint16_t pos, n; } cases[] = {{0, 8}, {8, 6}, {28, 8}, {31, 2}, {200, 16},
                                           {248, 8}, {250, 16}, {255, 1}};
    for (auto c : cases) {
        uint16_t p = c.pos;
        uint32_t want = 0;
        for (int i = 0; i < c.n; ++i)
            want = (want << 1) | (c.pos + i < 256 ? SbasGet(m, c.pos + i, 1) : 0u);
        EXPECT_EQ(SBAS_getnextbits(&p, c.n, w), want) << c.pos;
        EXPECT_EQ(p, c.pos + c.n);
    }
    uint16_t p = 254;   // past the addressable bits reads zero
    EXPECT_EQ(SBAS_getnextbits(&p, 16, w) & 0x3FFF, 0);

    const uint16_t words[3] = {0x8001, 0x0000, 0x4000};
    EXPECT_EQ(SBAS_getbitindex(words, 3, 0), 0);
    EXPECT_EQ(SBAS_getbitindex(words, 3, 1), 15);
    EXPECT_EQ(SBAS_getbitindex(words, 3, 2), 33);
    EXPECT_EQ(SBAS_getbitindex(words, 3, 3), -1);
    EXPECT_EQ(SBAS_getbitindex(words, 2, 2), -1);
    EXPECT_EQ(SBAS_bitcount(0), 0);
    EXPECT_EQ(SBAS_bitcount(0xFFFF), 16);
    EXPECT_EQ(SBAS_bitcount(0x0601), 3);
}

// PRN mask, then one fast-correction block: UDREI 0..13 monitored, 14 not
// monitored, 15 alert; PRNs that are neither GPS nor SBAS are skipped.
TEST_F(Decoder, MaskAndUdreis) {
    Feed(122, SbasType1({1, 2, 5, 32, 33, 120, 135}, 1));
    EXPECT_EQ(SBAS_data.ch[0].prn, 122);
    EXPECT_EQ(SBAS_data.ch[0].iodp_pending, 1);
    EXPECT_EQ(SBAS_data.ch[0].prn_mask_active, 255);
    Feed(122, Fast(2, 2, 3, {15, 15, 15, 15, 15, 15, 15}));   // IODP neither current nor pending
    EXPECT_EQ(Health(1), 2);
    Feed(122, Fast(2, 2, 1, {0, 13, 14, 15, 7, 11, 12}));
    EXPECT_EQ(SBAS_data.ch[0].prn_mask_active, 0);
    EXPECT_EQ(SBAS_data.ch[0].iodp, 1);
    EXPECT_EQ(SBAS_data.ch[0].iodf[0], 2);
    const int want[][2] = {{1, 4}, {2, 4}, {5, 2}, {32, 1}, {120, 4}, {135, 4}, {3, 2}, {121, 2}};
    for (auto& w : want)
        EXPECT_EQ(Health(w[0]), w[1]) << w[0];
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(1), 1);
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(5), 0);
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(32), -1);
    EXPECT_TRUE(SBAS_data.ch[0].flags & SBAS_CH_INTEGRITY);
    // Marks of channel 0: slots 0, 1, 4, 31, 32 (PRN 120), 47 (PRN 135).
    for (int s : {0, 1, 4, 31, 32, 47})
        EXPECT_TRUE(SBAS_data.int_marks[s / 5] & (1u << (3 * (s % 5)))) << s;
    EXPECT_FALSE(SBAS_data.int_marks[0] & (1u << 3 * 2));
    ASSERT_EQ(rec.traces.size(), 1u);
    EXPECT_EQ(rec.traces[0], "SBAS alert: prn = 32 status = 1");
}

// A new mask is used only from the first message that carries its IODP;
// until then the old one holds. PRNs that left are set to 2 once.
TEST_F(Decoder, IodpTransition) {
    Feed(120, SbasType1({1, 2, 3, 125}, 0));
    Feed(120, Fast(2, 0, 0, {3, 3, 3, 3}));
    Feed(120, SbasType1({2, 3, 4}, 1));
    int fc[6] = {}, u[6] = {5, 5, 5, 5, 5, 5};
    Feed(120, SbasType24(fc, u, 0, 0, 1));   // old IODP: old mask
    EXPECT_EQ(SBAS_data.ch[0].prn_mask_active, 0);
    EXPECT_EQ(SBAS_data.ch[0].iodf[0], 1);
    for (int p : {1, 2, 3, 125})
        EXPECT_EQ(Health(p), 4) << p;
    EXPECT_EQ(Health(4), 2);
    Feed(120, Fast(3, 0, 1, {}));   // slots 13..25: nobody, but the switch happens
    EXPECT_EQ(SBAS_data.ch[0].prn_mask_active, 1);
    EXPECT_EQ(SBAS_data.ch[0].iodp, 1);
    EXPECT_EQ(SBAS_data.ch[0].iodp_pending, 255);
    EXPECT_EQ(Health(1), 2);
    EXPECT_EQ(Health(125), 2);
    EXPECT_EQ(Health(2), 4);
    // Left PRNs are reported once per IODP: PRN 1 set again stays.
    SDB_INT_SetHealthStatus(1, 2, 4);
    Feed(120, Fast(2, 0, 1, {13, 13, 13}));
    EXPECT_EQ(Health(1), 4);
    EXPECT_EQ(Health(4), 4);
    // A type 1 repeating the current IODP changes nothing.
    Feed(120, SbasType1({7}, 1));
    EXPECT_EQ(SBAS_data.ch[0].iodp_pending, 255);
}

// Type 6 applies a block when its IODF is 3 or the stored one of that block.
TEST_F(Decoder, Type6Blocks) {
    int iodf6[4] = {3, 3, 3, 3}, u51[51];
    for (int& x : u51)
        x = 14;
    Feed(121, SbasType6(iodf6, u51));   // no mask active yet: ignored
    std::vector<int> all;
    for (int p = 1; p <= 32; ++p)
        all.push_back(p);
    for (int p = 120; p <= 138; ++p)
        all.push_back(p);
    Feed(121, SbasType1(all, 2));
    for (int t = 2; t <= 5; ++t)
        Feed(121, Fast(t, t - 2, 2, std::vector<int>(13, 13)));
    for (int p : all)
        ASSERT_EQ(Health(p), 4) << p;
    int iodf[4] = {0, 0, 3, 1};   // stored 0, 1, 2, 3: blocks 0 and 2 applied
    for (int i = 0; i < 51; ++i)
        u51[i] = 14;
    Feed(121, SbasType6(iodf, u51));
    for (size_t s = 0; s < all.size(); ++s) {
        int block = (int)s / 13;
        int want = (block == 0 || block == 2) ? 2 : 4;
        EXPECT_EQ(Health(all[s]), want) << all[s];
    }
}

// A mask of 52 PRNs (PRN 33, then GPS 1-32 and SBAS 120-138): type 6 carries
// 51 UDREIs, so the 52nd PRN of the mask (138, the 13th slot of block 3) is
// "not monitored" whatever the parity bits after the data hold; the other
// 51 take their UDREIs. Types 2-5 all monitored it before.
TEST_F(Decoder, Type6PastThe51stSatellite) {
    std::vector<int> mask = {33};
    for (int p = 1; p <= 32; ++p)
        mask.push_back(p);
    for (int p = 120; p <= 138; ++p)
        mask.push_back(p);
    ASSERT_EQ(mask.size(), 52u);
    std::vector<int> parity_nibbles;
    for (int fill : {13, 12, 0, 5, 9}) {
        SetUp();
        Feed(121, SbasType1(mask, 1));
        for (int t = 2; t <= 5; ++t)
            Feed(121, Fast(t, 0, 1, std::vector<int>(13, 13)));
        for (size_t k = 1; k < mask.size(); ++k)
            ASSERT_EQ(Health(mask[k]), 4) << mask[k];
        int iodf[4] = {3, 3, 3, 3}, u51[51];
        for (int& x : u51)
            x = fill;
        const SbasMsg m6 = SbasType6(iodf, u51);
        parity_nibbles.push_back((int)SbasGet(m6, kSbasParityPos, 4));
        rec.traces.clear();
        Feed(121, m6);
        EXPECT_EQ(Health(138), 2) << "fill " << fill << ", parity nibble " << parity_nibbles.back();
        for (size_t k = 1; k < 51; ++k)
            EXPECT_EQ(Health(mask[k]), 4) << mask[k];
        EXPECT_TRUE(rec.traces.empty()) << rec.traces.size() << " traces";
        EXPECT_TRUE(rec.bad_health.empty());
    }
    // The parity nibbles differ from "not monitored" (14) in most cases, so
    // a read into the parity would show.
    EXPECT_GE(std::count_if(parity_nibbles.begin(), parity_nibbles.end(), [](int n) { return n != 14; }), 3);
}

TEST_F(Decoder, Type24Block) {
    Feed(121, SbasType1({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 3));
    int fc[6] = {}, u[6] = {14, 13, 14, 13, 14, 13};
    Feed(121, SbasType24(fc, u, 3, 1, 2));
    EXPECT_EQ(SBAS_data.ch[0].iodf[1], 2);
    for (int p = 1; p <= 20; ++p) {
        int want = (p >= 14 && p <= 19) ? ((p - 14) % 2 == 0 ? 2 : 4) : 2;
        EXPECT_EQ(Health(p), want) << p;
    }
    for (int s = 0; s < 20; ++s)   // marked whatever the UDREI
        EXPECT_EQ((SBAS_data.int_marks[s / 5] >> (3 * (s % 5))) & 1u, s >= 13 && s <= 18 ? 1u : 0u) << s;
}

TEST(SbasAlert, Counting) {
    struct Case {
        const char* name;
        std::vector<uint32_t> stamps;
        std::vector<uint16_t> want;
    } cases[] = {
        {"four in the window", {5000, 5100, 5300, 6400}, {1, 1, 1, 0}},
        {"fifth stays", {5000, 5100, 5300, 6400, 6500}, {1, 1, 1, 0, 0}},
        {"gap above 1200", {5000, 5100, 5300, 6501}, {1, 1, 1, 1}},
        {"gap of exactly 1200", {5000, 5100, 5300, 6500}, {1, 1, 1, 0}},
        {"wrap of the stamp", {0xFFFFFF00u, 0xFFFFFFF0u, 0x100u, 0x200u}, {1, 1, 1, 0}},
        {"stamp going back", {5000, 5100, 5099, 5200}, {1, 1, 1, 1}},
    };
    for (auto& c : cases) {
        std::memset(&SBAS_data, 0, sizeof SBAS_data);
        SBAS_data.alert_stamp = c.stamps[0];
        for (size_t i = 0; i < c.stamps.size(); ++i)
            EXPECT_EQ(SBAS_HandleAlertCondition(7, c.stamps[i]), c.want[i]) << c.name << " " << i;
    }
    // Counters are per PRN: GPS 32 and SBAS 138 at their own bits.
    std::memset(&SBAS_data, 0, sizeof SBAS_data);
    for (int i = 0; i < 3; ++i) {
        SBAS_HandleAlertCondition(32, 10);
        SBAS_HandleAlertCondition(138, 10);
    }
    EXPECT_EQ(SBAS_data.alert[1], 3u << 30);
    EXPECT_EQ(SBAS_data.alert[3], 3u << 4);
    EXPECT_EQ(SBAS_HandleAlertCondition(31, 10), 1);
}

// Repeated alerts of a GEO reach the selection's bad-health handling.
TEST_F(Decoder, GeoRepeatedAlert) {
    Feed(126, SbasType1({126, 3}, 2));
    for (uint32_t t = 0; t < 4; ++t)
        Feed(126, Fast(2, 0, 2, {15, 15}), 2000 + 10 * t);
    EXPECT_EQ(Health(126), 0);
    EXPECT_EQ(Health(3), 0);
    EXPECT_EQ(rec.bad_health, std::vector<uint16_t>{126});
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(126), -1);
}

TEST_F(Decoder, Channels) {
    // Three searched GEOs hold the channels: a fourth is dropped with the
    // assertion report; a GEO no longer searched gives its channel up.
    SBAS_data.search_set = (1u << 0) | (1u << 4) | (1u << 9);
    Feed(120, SbasType1({1}, 0));
    Feed(124, SbasType1({1}, 0));
    Feed(129, SbasType1({1}, 0));
    std::memset(QPOS_assertMsg, 0, sizeof QPOS_assertMsg);
    Feed(133, SbasType1({1}, 0));
    EXPECT_EQ(QPOS_assertMsg[3], 483);
    EXPECT_EQ(SBAS_GetChannelByPrn(133), -1);
    SBAS_data.search_set = (1u << 0) | (1u << 9);
    Feed(133, SbasType1({1}, 2));
    EXPECT_EQ(SBAS_GetChannelByPrn(133), 1);
    EXPECT_EQ(SBAS_data.ch[1].iodp_pending, 2);
    EXPECT_EQ(SBAS_GetChannelByPrn(124), -1);
    EXPECT_EQ(SBAS_GetChannelByPrn(0), -1);
}

// A lost GEO's channel is freed; PRNs only it vouched for go back to 2.
TEST_F(Decoder, LostGeo) {
    SBAS_data.search_set = (1u << 0) | (1u << 11);
    Feed(120, SbasType1({1, 2}, 0));
    Feed(120, Fast(2, 0, 0, {5, 5}));
    Feed(131, SbasType1({2, 3}, 1));
    Feed(131, Fast(2, 0, 1, {6, 6}));
    SDB_INT_SetHealthStatus(9, 2, 4);   // stale state nobody vouches for
    SBAS_HandleLostPrnData(1u << 0);
    EXPECT_EQ(SBAS_GetChannelByPrn(120), -1);
    EXPECT_EQ(SBAS_data.ch[0].prn, 0);
    EXPECT_EQ(SBAS_data.ch[0].iodp, 255);
    EXPECT_EQ(Health(1), 2);
    EXPECT_EQ(Health(2), 4);
    EXPECT_EQ(Health(3), 4);
    EXPECT_EQ(Health(9), 2);
    EXPECT_EQ(rec.cleared_igp_channels, std::vector<uint16_t>{0});
    EXPECT_EQ(rec.traces.back(), "SBAS: prn = 120 is lost");
    EXPECT_EQ(SBAS_ClearPrnData(137), -1);
    SBAS_HandleLostPrnData(0xFFF80000u);   // bits above PRN 138: nothing
    EXPECT_EQ(SBAS_GetChannelByPrn(131), 1);
}

// Type 0 of a provider-0 GEO: test mode for 60 epochs after the last one;
// types 1-6, 18, 24 and 26 are ignored meanwhile, 0 and 17 still used.
TEST_F(Decoder, TestMode) {
    rec.provider[127] = 1;
    Feed(127, SbasType1({1}, 0));
    Feed(127, SbasType0());
    EXPECT_TRUE(rec.test_status.empty());
    rec.provider[127] = 0;
    Feed(127, SbasType0());
    ASSERT_EQ(rec.test_status.size(), 1u);
    EXPECT_EQ(rec.test_status[0], std::make_pair((uint16_t)127, 1));
    EXPECT_EQ(SBAS_data.test_timer[0].prn, 127);
    EXPECT_EQ(SBAS_data.test_timer[0].count, 60);
    EXPECT_EQ(rec.traces.back(), "SBAS: prn = 127 goes to test mode");
    Feed(127, SbasType1({1}, 3));
    EXPECT_EQ(SBAS_data.ch[SBAS_GetChannelByPrn(127)].iodp_pending, 255);
    Feed(127, SbasType17({}, 0));
    EXPECT_EQ(rec.alm_pos, std::vector<uint16_t>{14});
    for (int e = 0; e < 30; ++e)
        SBAS_HandleTick();
    Feed(127, SbasType0());   // restarts the timer
    EXPECT_EQ(SBAS_data.test_timer[0].count, 60);
    EXPECT_EQ(SBAS_data.test_timer[1].prn, 0);
    for (int e = 0; e < 59; ++e)
        SBAS_HandleTick();
    EXPECT_EQ(rec.test_status.size(), 2u);
    rec.calls.clear();
    SBAS_HandleTick();
    EXPECT_EQ(rec.calls, std::vector<std::string>{"tick"});
    ASSERT_EQ(rec.test_status.size(), 3u);
    EXPECT_EQ(rec.test_status[2], std::make_pair((uint16_t)127, 0));
    EXPECT_EQ(SBAS_data.test_timer[0].prn, 0);
    Feed(127, SbasType1({1}, 3));
    EXPECT_EQ(SBAS_data.ch[SBAS_GetChannelByPrn(127)].iodp_pending, 3);
}

// A GEO flagged -1: types 1-6 and 24 used, 0, 17, 18 and 26 not.
TEST_F(Decoder, FlaggedGeo) {
    SDB_INT_SetHealthStatus(128, 2, 1);
    rec.provider[128] = 0;
    Feed(128, SbasType1({4}, 2));
    Feed(128, Fast(2, 0, 2, {9}));
    EXPECT_EQ(Health(4), 4);
    Feed(128, SbasType0());
    Feed(128, SbasType17({}, 0));
    Feed(128, SbasType18(1, 4, 0, {1, 2, 3}));
    EXPECT_TRUE(rec.test_status.empty());
    EXPECT_TRUE(rec.alm_pos.empty());
    EXPECT_EQ(SBAS_data.ch[0].igp_buf, 255);
    SBAS_data.pos_valid = 0;   // unflagged but no position: no IGP mask
    SDB_INT_SetHealthStatus(128, 2, 4);
    Feed(128, SbasType18(1, 4, 0, {1, 2, 3}));
    EXPECT_EQ(SBAS_data.ch[0].igp_buf, 255);
}

// User at 45 N 10 E: band 4 (coverage 0x2), western band 3 (0x4), eastern
// band 5 counted but not stored, polar band 9 (0x8); band 10 not wanted.
TEST_F(Decoder, IgpMasks) {
    std::vector<int> igps = {1, 2, 16, 17, 100, 192, 193, 200, 201};
    Feed(123, SbasType18(5, 4, 1, igps));
    Feed(123, SbasType18(5, 10, 1, {5}));
    Feed(123, SbasType18(5, 3, 1, {7}));
    Feed(123, SbasType18(5, 5, 1, {8}));
    EXPECT_TRUE(rec.coverage.empty());
    Feed(123, SbasType18(5, 9, 1, {9, 192}));
    const SBAS_IGP_MASK_SET& s = SBAS_data.ch[0].igp[0];
    EXPECT_EQ(SBAS_data.win.user_band, 4);
    EXPECT_EQ(s.iodi, 1);
    EXPECT_EQ(s.received_bands, (1u << 3) | (1u << 4) | (1u << 5) | (1u << 9) | (1u << 10));
    EXPECT_EQ(s.stored_bands, (1u << 3) | (1u << 4) | (1u << 9));
    EXPECT_EQ(s.coverage, 0xE);
    ASSERT_EQ(rec.coverage.size(), 1u);
    EXPECT_EQ(rec.coverage[0], std::make_pair((uint16_t)123, (uint16_t)0xE));
    const SBAS_IGP_BAND* b4 = FindBand(0, 1, 4);
    ASSERT_NE(b4, nullptr);
    EXPECT_EQ(b4, &s.band[0]);
    for (int k = 0; k < 201; ++k) {
        bool in = false;
        for (int n : igps)
            in |= (n == k + 1);
        EXPECT_EQ(MaskBit(*b4, k), in) << k;
    }
    EXPECT_EQ(b4->w[12] & 0x7F, 0x14);
    EXPECT_EQ(FindBand(0, 1, 9), &s.band[3]);
    EXPECT_EQ(FindBand(0, 1, 5), nullptr);
    EXPECT_TRUE(SBAS_data.flags & SBAS_FLAG_BAND9);
    EXPECT_FALSE(SBAS_data.flags & SBAS_FLAG_BAND10);

    // New IODI: other buffer; complete with its one band, the old buffer emptied.
    Feed(123, SbasType18(1, 4, 2, {3}));
    EXPECT_EQ(SBAS_data.ch[0].igp_buf, 1);
    ASSERT_EQ(rec.coverage.size(), 2u);
    EXPECT_EQ(rec.coverage[1], std::make_pair((uint16_t)123, (uint16_t)0x2));
    EXPECT_EQ(SBAS_data.ch[0].igp[0].iodi, 255);
    EXPECT_EQ(SBAS_data.ch[0].igp[0].stored_bands, 0);
    EXPECT_FALSE(SBAS_data.flags & SBAS_FLAG_BAND9);
    // A band already stored under the same IODI is not stored again.
    Feed(123, SbasType18(1, 4, 2, {4}));
    EXPECT_TRUE(MaskBit(*FindBand(0, 2, 4), 2));
    EXPECT_FALSE(MaskBit(*FindBand(0, 2, 4), 3));
}

TEST_F(Decoder, BandChoice) {
    struct Case {
        double lat, lon;
        int band;
        int want;   // coverage, 0 = not wanted
    } cases[] = {
        {10, -180, 0, 2}, {10, -180, 8, 4}, {10, -180, 1, 0}, {10, -180, 4, 1},
        {10, 180, 0, 2},  {10, 179.9, 8, 2}, {10, 179.9, 0, 0}, {10, 179.9, 7, 4},
        {-1, 0, 10, 8},   {-1, 0, 9, 0},     {0, 0, 10, 8},     {1, 0, 9, 8},
        {1, 0, 11, 0},    {1, 0, 15, 0},
    };
    for (auto& c : cases) {
        SBAS_data.lat = c.lat;
        SBAS_data.lon = c.lon;
        SBAS_IGP_MASK_SET set;
        std::memset(&set, 0, sizeof set);
        uint16_t record = 9, cov = 0;
        int wanted = IsBandWanted(&set, (uint16_t)c.band, &record, &cov);
        EXPECT_EQ(wanted ? cov : 0, c.want) << c.lat << " " << c.lon << " " << c.band;
        if (wanted) {
            EXPECT_EQ(record, c.band >= 9 ? 3 : 0);
        }
    }
    // Records 0-2: a record with a band that is none of the three is reused;
    // with all three taken by them, the band is not wanted.
    SBAS_data.lat = 10;
    SBAS_data.lon = 10;   // user band 4
    SBAS_IGP_MASK_SET set;
    std::memset(&set, 0, sizeof set);
    set.band[0].w[12] = SBAS_BAND_VALID | 4;
    set.band[1].w[12] = SBAS_BAND_VALID | 1;
    set.band[2].w[12] = SBAS_BAND_VALID | 3;
    uint16_t record = 9, cov = 0;
    ASSERT_TRUE(IsBandWanted(&set, 7, &record, &cov));
    EXPECT_EQ(record, 1);
    set.band[1].w[12] = SBAS_BAND_VALID | 5;
    EXPECT_FALSE(IsBandWanted(&set, 7, &record, &cov));
}

// Type 26: entry i of block b is the (15 b + i)-th IGP of the band's mask.
TEST_F(Decoder, Delays) {
    std::vector<int> igps;
    for (int n = 1; n <= 201; n += 2)   // 101 IGPs: bits 0, 2, 4, ...
        igps.push_back(n);
    Feed(125, SbasType18(1, 4, 3, igps));
    SbasIgpDelay d[15];
    for (int i = 0; i < 15; ++i) {
        d[i].givd = 3 + 34 * i;
        d[i].givei = i;
    }
    rec.cells[{90, 40}] = 0x4000 | 0x123;   // channel 1 supplied it before
    Feed(125, SbasType26(4, 3, d, 3));
    for (int i = 0; i < 15; ++i) {
        int bit = 2 * (45 + i);   // IGP index of the (45 + i)-th set bit
        uint16_t want = (uint16_t)(0x2000 | (d[i].givd << 4) | d[i].givei);
        if (bit == 90)
            want |= 0x4000;
        if (bit < 100)
            EXPECT_EQ(rec.cells[std::make_pair(bit, 40)], want) << i;
        else
            EXPECT_EQ(rec.cells.count({bit, 40}), 0u) << i;   // outside the window
    }
    // Block 6: entries 90..100 exist, 101..104 do not.
    rec.cells.clear();
    Feed(125, SbasType26(4, 6, d, 3));
    EXPECT_EQ(rec.cells.size(), 0u);   // all beyond latitude 99 in the stand-in
    // Wrong IODI or a band without a stored mask: nothing.
    Feed(125, SbasType26(4, 0, d, 2));
    Feed(125, SbasType26(3, 0, d, 3));
    EXPECT_EQ(rec.cells.size(), 0u);
    Feed(125, SbasType26(4, 0, d, 3));
    EXPECT_EQ(rec.cells.size(), 15u);
    EXPECT_EQ(rec.cells[std::make_pair(0, 40)], 0x2000 | (3 << 4));
}

// Types the decoder does not use change nothing; malformed messages are dropped.
TEST_F(Decoder, IgnoredAndMalformed) {
    Feed(130, SbasType1({1, 2}, 0));
    SBAS_DATA before;
    std::memcpy(&before, &SBAS_data, sizeof before);
    for (int t : {7, 9, 10, 12, 25, 27, 28, 62, 63})
        Feed(130, SbasTypeFill(t, (uint32_t)t));
    EXPECT_EQ(std::memcmp(&before, &SBAS_data, sizeof before), 0);
    uint16_t q[VR_SBAS_SF_MSG_WORDS];
    BuildSbasSubframeMsg(q, 139, 0, SbasType1({3}, 1));
    SBAS_HandleMsg(q);
    BuildSbasSubframeMsg(q, 130, 0, SbasType1({3}, 1));
    q[2] = 20;   // too short for the message bits
    SBAS_HandleMsg(q);
    SBAS_HandleMsg(nullptr);
    EXPECT_EQ(std::memcmp(&before, &SBAS_data, sizeof before), 0);
}

}  // namespace
