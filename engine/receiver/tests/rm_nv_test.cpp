// Last good fix: the NVRAM and flash images (golden big-endian words), the
// per-epoch store schedule, the flash copy through the storable application
// and back, loading, validation and selection of the younger copy, and the
// forced last good fix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../../storage/tests/sapp_fixture.h"
#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_state.h"
#include "qbp_bus.h"
#include "qposlib.h"
#include "rm_nv.h"
#include "rm_xo.h"
#include "ud_tm.h"
#include "ud_up.h"
#include "vr_bus_recorder.h"
#include "vr_test.h"

namespace {

// Follows a last good fix from the navigation state into the NVRAM and flash images, onto the bus
// or into a flash file, and back through loading, validation and selection. SetFix fills the
// global inputs, RM_NV_init then starts the module on them, and the messages captured on the
// recorder port show what was stored. RM_NV_data is the state shared by storing and loading.
// Loaded copies stay unused until RM_NV_validateLgf has run, so the tests check the getters before
// and after that call. Several tests call SetUp again to give each case the same start, then drain
// the bus.
constexpr uint16_t kRecPort = 23;
vrtest::BusRecorder g_rec;
using Msg = std::vector<uint16_t>;
using Msgs = std::vector<Msg>;

// Goes through bytes rather than printing the words directly, so the text has the images'
// big-endian order on whichever host runs the test: word 0x0701 gives "0701".
std::string Hex(const uint16_t* w, size_t n) {
    std::vector<uint8_t> b(2 * n);
    qbp_words_to_bytes(w, n, b.data());
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}
std::string Hex(const Msg& m) { return Hex(m.data(), m.size()); }

// Station 0759 (2005-04-02, GPS week 1316, 518400 s), the fix three
// channels: PRN 5 and 17 usable, PRN 9 weak.
void SetFix() {
    // Comes first, as the reset would wipe the mode, confidence and altitude limits set below.
    NAV_resetState(&NavState);
    NavState.mode = NAV_MODE_FIX_VALID | NAV_MODE_LSQ;
    NavState.lgf_confidence = 7;
    // The span 120 - 20 equals the altitude uncertainty of 100.0 that both golden images carry.
    NavState.alt_env_high = 120.0;
    NavState.alt_env_low = 20.0;
    UD_TM_Init();
    UD_TM_time& c = UD_TM_data.current;
    UD_TM_InitStruct(&c, UD_TM_SRC_FIX);
    c.week = 1316;
    // The odd 250 ms shows that the images keep whole milliseconds: 518400250 is 0x1EE628FA.
    c.tow_ms = 518400250;
    c.tow_frac = 0.0;
    c.epoch_ms = 1000;
    c.uncertainty = 100;
    UD_UP_data.x = -3976219.5;   // rounded half away from zero
    UD_UP_data.y = 3382372.5;
    // Just under a half, so it must come out as 3652512, while the two halves above go outwards to
    // -3976220 and 3382373.
    UD_UP_data.z = 3652512.4999;
    memset(&xo, 0, sizeof xo);
    xo.offset = -1234;
    memset(MP_QT_data, 0, sizeof MP_QT_data);
    // All 16 entries start as bad, because a zeroed entry has no error bits and would pass for a
    // usable channel.
    for (uint16_t k = 0; k < 16; ++k)
        qbp_put32(MP_QT_data, MP_QT_ENTRY(k) + MP_QT_W_ERROR, MP_QT_ERR_BAD_PRN);
    // The weak PRN 9 sits between the two good ones, so the golden satellite words show that it is
    // left out and the gap closed: their low bytes are 0x05 and 0x11, which is 17.
    const uint16_t prn[3] = {5, 9, 17};
    const uint32_t err[3] = {0, MP_QT_ERR_WEAK, 0};
    for (uint16_t k = 0; k < 3; ++k) {
        MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_FLAGS] = prn[k];
        qbp_put32(MP_QT_data, MP_QT_ENTRY(k) + MP_QT_W_ERROR, err[k]);
    }
    memset(&MP_DR_data, 0, sizeof MP_DR_data);
    MP_DR_data.doppler[0] = 2345.7;
    MP_DR_data.doppler[1] = 100.0;
    MP_DR_data.doppler[2] = -1500.2;
    CF_AL_data.user.lgf_flags = 0;
    // These altitude limits are what loaded copies are validated against: the station at about 70
    // m passes, a point at 3000 m does not.
    CF_DY_data.max_alt = 2000;
    CF_DY_data.min_alt = -60;
}

// Images of that fix, big-endian words written out from the layouts with
// python's struct: week 1316, 518400250 ms, X -3976220, Y 3382373,
// Z 3652512, clock -1234 Hz, satellites 0x0E05 and 0xFF11, altitude
// uncertainty 100.0, quality 7, store reason 8.
const char* kNvramGolden =
    "07010003002505241ee628faffc353e400339c650037bba00000fffffffffb2e0e05ff11"
    "0000000000000000000000000000000000000000000000000000000000006400000700000000000000070008";
// Unlike the NVRAM image, this one has a section and an operation word ahead of the data, places
// the coordinates before the time, and holds the clock in one word, fb2e, where NVRAM has
// fffffb2e. It has no satellite words.
const char* kFlashGolden =
    "020b00030017000831010000ffc353e400339c650037bba01ee628fa0524fb2effff000000006400000700000000000000070008";

// Starts each test with a complete, storable fix and a freshly initialised store; tests then take
// away or change what they need.
class Lgf : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        // Asserts are recorded as well, since that is how the module reports a copy it refuses.
        vrtest::bus_record(&g_rec, kRecPort,
                           {QBPMSG_NV_DATA, QBPMSG_DATA_CFG, QBPMSG_GC_COMMAND, QBPMSG_ASSERT});
        SetFix();
        RM_NV_init();
    }
    // Reading empties the recorder, so each call returns only what was sent since the call before.
    static Msgs Sent() { return vrtest::bus_drain(kRecPort); }
    static Msgs Only(const Msgs& all, uint16_t id) {
        Msgs out;
        for (const Msg& m : all)
            if (m[0] == id)
                out.push_back(m);
        return out;
    }
};

TEST_F(Lgf, StoreRequestSendsTheFlashThenTheNvramImage) {
    NavState.mode = NAV_MODE_LSQ;   // no fix: the request waits
    RM_NV_storeLgf(nullptr);
    EXPECT_TRUE(Sent().empty());
    // Without a fix the request is remembered in the flags, and execute passes leave it there
    // until a fix arrives.
    EXPECT_EQ(RM_NV_data.flags & RM_NV_F_STORE_REQUESTED, RM_NV_F_STORE_REQUESTED);
    RM_NV_execute();
    EXPECT_TRUE(Sent().empty());

    NavState.mode = NAV_MODE_FIX_VALID | NAV_MODE_LSQ;
    RM_NV_execute();
    Msgs m = Sent();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(Hex(m[0]), kFlashGolden);
    EXPECT_EQ(Hex(m[1]), kNvramGolden);
    // The request and both pending marks are gone, so the next pass does not send the same images
    // again.
    EXPECT_EQ(RM_NV_data.flags & (RM_NV_F_STORE_REQUESTED | RM_NV_F_NV_PENDING | RM_NV_F_FSH_PENDING), 0);
    // The caches hold what was last stored; the sent values must end up in them.
    EXPECT_EQ(RM_NV_data.fsh_cache.x, -3976220);
    EXPECT_EQ(RM_NV_data.fsh_cache.clock_hz, -1234);
    EXPECT_EQ(RM_NV_data.nv_cache.tow_ms, 518400250u);
    // 300000 ms is the five-minute flash interval that shows up in the schedule test as the gap
    // between epochs 60 and 361.
    EXPECT_EQ(RM_NV_data.fsh_interval_ms, 300000u);

    // Directly, with a fix and an empty ephemeris store queue.
    SetUp();
    RM_NV_storeLgf(nullptr);
    m = Sent();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(Hex(m[0]), kFlashGolden);
    EXPECT_EQ(Hex(m[1]), kNvramGolden);
}

TEST_F(Lgf, StoreScheduleWithAFixEveryEpoch) {
    struct Store {
        int epoch;
        uint16_t reason;
    };
    std::vector<Store> nv, fsh;
    // One pass per second of receiver time. The run ends one epoch after the last expected flash
    // store, so a store repeated right after it would be noticed.
    for (int e = 0; e <= 362; ++e) {
        UD_TM_data.current.tow_ms = 518400250u + 1000u * (uint32_t)e;
        if (e == 10)
            UD_UP_data.x += 10001.0;   // moved: stored once 15 s have passed
        // A clock change of 26 Hz against the stored value is enough for a flash store at this
        // epoch.
        if (e == 40)
            xo.offset = (int16_t)(-1234 + 26);
        // 25 Hz more than the value stored at epoch 40 is not enough: no store is expected until
        // epoch 60.
        if (e == 45)
            xo.offset = (int16_t)(-1234 + 26 + 25);
        // A rise in confidence from 7 to 8 triggers a store with the quality reason 0x40.
        if (e == 60)
            NavState.lgf_confidence = 8;
        RM_NV_execute();
        for (const Msg& m : Sent()) {
            if (m[0] == QBPMSG_NV_DATA)
                nv.push_back({e, m[RM_NV_NV_W_REASON]});
            else if (m[0] == QBPMSG_DATA_CFG)
                fsh.push_back({e, m[RM_NV_FSH_W_REASON]});
        }
    }
    // The first store has all reasons at once, 0x40 + 0x04 + 0x02 + 0x01. The move at epoch 10
    // waits until more than 15 s have passed since epoch 0, hence 16. Each store restarts the
    // interval, so the timed one comes when more than 300 s have passed since epoch 60, at 361.
    const std::vector<std::pair<int, uint16_t>> wantFsh = {{0, 0x47}, {16, 0x02}, {40, 0x04}, {60, 0x40}, {361, 0x01}};
    ASSERT_EQ(fsh.size(), wantFsh.size());
    for (size_t k = 0; k < fsh.size(); ++k) {
        EXPECT_EQ(fsh[k].epoch, wantFsh[k].first) << k;
        EXPECT_EQ(fsh[k].reason, wantFsh[k].second) << k;
    }
    // NVRAM: at most every 5 s (every 6th epoch of 1 s), quality at once.
    ASSERT_EQ(nv.size(), 61u);
    // Stores fall on epochs 0, 6, ... 360, which makes 61. Store k = 10 is epoch 60, where the
    // better confidence adds 0x40 to the timed reason. The position and clock jumps leave no mark
    // in the NVRAM reasons.
    for (size_t k = 0; k < nv.size(); ++k) {
        EXPECT_EQ(nv[k].epoch, (int)(6 * k)) << k;
        const uint16_t want = (k == 0 || k == 10) ? 0x41 : 0x01;
        EXPECT_EQ(nv[k].reason, want) << k;
    }
}

TEST_F(Lgf, FirstFixStoreEraseRewriteAndLowerQualityCandidates) {
    // This setting makes the first fix go out to both places at once, here with NVRAM ahead of
    // flash, the reverse of a store request.
    CF_AL_data.user.lgf_flags = 0x0001;
    RM_NV_execute();
    Msgs m = Sent();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0][0], QBPMSG_NV_DATA);
    EXPECT_EQ(m[0][RM_NV_NV_W_REASON], RM_NV_R_FIRST);
    EXPECT_EQ(m[1][0], QBPMSG_DATA_CFG);
    EXPECT_EQ(m[1][RM_NV_FSH_W_REASON], RM_NV_R_FIRST);
    EXPECT_TRUE(RM_NV_data.flags & RM_NV_F_FORCE_STORED);

    // A pending candidate is not replaced by one of lower confidence.
    NavState.lgf_confidence = 9;
    EXPECT_EQ(RM_NV_selectNvCandidate(), 1);
    // Kept to prove below that the pending image still has the older time after a weaker candidate
    // was offered.
    const uint32_t tow = UD_TM_data.current.tow_ms;
    UD_TM_data.current.tow_ms += 1000;
    NavState.lgf_confidence = 8;
    EXPECT_NE(RM_NV_selectNvCandidate(), 0);   // the pending one
    EXPECT_EQ(qbp_get32(RM_NV_data.nvram, RM_NV_NV_W_TOW), tow);
    EXPECT_EQ(RM_NV_data.nvram[RM_NV_NV_W_QUALITY], 9);
    // Without a usable channel no candidate is taken.
    for (uint16_t k = 0; k < 16; ++k)
        qbp_put32(MP_QT_data, MP_QT_ENTRY(k) + MP_QT_W_ERROR, MP_QT_ERR_WEAK);
    // Confidence 10 would beat the pending 9, so the refusal can only come from the channels, all
    // of which are now weak.
    NavState.lgf_confidence = 10;
    EXPECT_EQ(RM_NV_selectFshCandidate(), 0);

    // The erase rewrite sends both as they stand and skips one pass.
    RM_NV_update(3);
    m = Sent();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0][RM_NV_NV_W_REASON], RM_NV_R_REWRITE);
    // The rewrite sends the image already held, with its old time, and does not take a new
    // candidate from the current fix.
    EXPECT_EQ(qbp_get32(m[0].data(), RM_NV_NV_W_TOW), tow);
    EXPECT_EQ(m[1][RM_NV_FSH_W_REASON], RM_NV_R_REWRITE);
    EXPECT_TRUE(RM_NV_data.flags & RM_NV_F_SKIP);
    // This pass only uses up the skip mark; later passes work normally again.
    RM_NV_execute();
    EXPECT_FALSE(RM_NV_data.flags & RM_NV_F_SKIP);
}

// A copy as the chip (0x0701) or the storage (0x0407) returns it.
Msg NvramCopy(uint16_t week, uint32_t tow, uint16_t validity, int32_t x, int32_t y, int32_t z) {
    Msg m(RM_NV_NVRAM_WORDS, 0);
    QBP_InitQbpMsg(m.data(), RM_NV_NVRAM_WORDS, QBPMSG_NV_DATA, 0);
    m[QBP_W_FLAGS] |= QBP_FLAG_FROM_CHIP;
    m[RM_NV_NV_W_WEEK] = week;
    qbp_put32(m.data(), RM_NV_NV_W_TOW, tow);
    qbp_put32(m.data(), RM_NV_NV_W_X, (uint32_t)x);
    qbp_put32(m.data(), RM_NV_NV_W_X + 2, (uint32_t)y);
    qbp_put32(m.data(), RM_NV_NV_W_X + 4, (uint32_t)z);
    m[RM_NV_NVRAM_VALIDITY_WORD] = validity;
    // The clock is -777 here and -555 in the flash copy, and the altitude uncertainty 40 against
    // 60, so a getter's result tells which copy it was read from.
    qbp_put32(m.data(), RM_NV_NV_W_CLOCK, (uint32_t)-777);
    QPOSLIB_DBL_dbl2qbp(&m[RM_NV_NV_W_ALT_UNC], 40.0);
    return m;
}
Msg FlashCopy(uint16_t week, uint32_t tow, uint16_t validity, int32_t x, int32_t y, int32_t z) {
    Msg m(RM_NV_FLASH_WORDS, 0);
    QBP_InitQbpMsg(m.data(), RM_NV_FLASH_WORDS, QBPMSG_CFG_LGF, 7);
    // Section 8 is the last good fix, the same section number the store message carries.
    m[RM_NV_FSH_W_SECTION] = 8;
    m[RM_NV_FSH_W_WEEK] = week;
    qbp_put32(m.data(), RM_NV_FSH_W_TOW, tow);
    qbp_put32(m.data(), RM_NV_FSH_W_X, (uint32_t)x);
    qbp_put32(m.data(), RM_NV_FSH_W_X + 2, (uint32_t)y);
    qbp_put32(m.data(), RM_NV_FSH_W_X + 4, (uint32_t)z);
    m[RM_NV_FLASH_VALIDITY_WORD] = validity;
    m[RM_NV_FSH_W_CLOCK] = (uint16_t)-555;
    QPOSLIB_DBL_dbl2qbp(&m[RM_NV_FSH_W_ALT_UNC], 60.0);
    return m;
}

// Station 0759 and a point 3000 m above the ellipsoid (CartConvert).
constexpr int32_t kX = -3976220, kY = 3382373, kZ = 3652512;
// On the equator at longitude 0, with Y and Z zero, X is the ellipsoid's radius plus the height:
// 6378137 + 3000.
constexpr int32_t kHighX = 6381137;

TEST_F(Lgf, YoungerValidatedCopyIsSelected) {
    // The week is compared before the time of week: 2001 with 1 ms beats 2000 with 600000000 ms.
    // Equal times go to NVRAM (1) over flash (2). Validity 0xFFFE lacks the time bit, so that copy
    // loses although its week is later. A time of 604800001 ms lies beyond the week's 604800000
    // and drops the copy without an assert, whereas a height above the limit raises one.
    struct Case {
        const char* what;
        bool nv, fsh;
        uint16_t nvWeek;
        uint32_t nvTow;
        uint16_t nvValid;
        int32_t nvX;
        uint16_t fshWeek;
        uint32_t fshTow;
        uint16_t fshValid;
        uint32_t selected;
        int asserts;
    } cases[] = {
        {"flash a week later", true, true, 2000, 600000000, 0xFFFF, kX, 2001, 1, 0xFFFF, 2, 0},
        {"nvram later", true, true, 2001, 10, 0xFFFF, kX, 2001, 9, 0xFFFF, 1, 0},
        {"same time: nvram", true, true, 2001, 10, 0xFFFF, kX, 2001, 10, 0xFFFF, 1, 0},
        {"flash without time", true, true, 2000, 10, 0xFFFF, kX, 2001, 10, 0xFFFE, 1, 0},
        {"only flash", false, true, 0, 0, 0, 0, 1316, 5000, 0x0007, 2, 0},
        {"nvram too high", true, true, 2001, 10, 0xFFFF, kHighX, 2000, 10, 0xFFFF, 2, 1},
        {"nvram time out of range", true, false, 2001, 604800001, 0xFFFF, kX, 0, 0, 0, 0, 0},
        {"nothing", false, false, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        Sent();
        // The high point is only 3000 m up with Y and Z at zero; with the station's Y and Z it
        // would be a different place.
        Msg n = NvramCopy(c.nvWeek, c.nvTow, c.nvValid, c.nvX, kHighX == c.nvX ? 0 : kY, kHighX == c.nvX ? 0 : kZ);
        Msg f = FlashCopy(c.fshWeek, c.fshTow, c.fshValid, kX, kY, kZ);
        if (c.nv)
            RM_NV_loadNvData(n.data());
        if (c.fsh)
            RM_NV_loadFshData(f.data());
        // Not used before the dynamics section has been validated against.
        EXPECT_EQ(RM_NV_data.selected, 0u) << c.what;
        EXPECT_EQ(RM_NV_getLgfWeek(), 0) << c.what;
        EXPECT_EQ(RM_NV_getLgfPosition(nullptr), -1) << c.what;
        RM_NV_validateLgf();
        EXPECT_EQ(RM_NV_data.selected, c.selected) << c.what;
        const uint16_t week = c.selected == 1 ? c.nvWeek : c.selected == 2 ? c.fshWeek : 0;
        const uint32_t tow = c.selected == 1 ? c.nvTow : c.selected == 2 ? c.fshTow : 0;
        EXPECT_EQ(RM_NV_getLgfWeek(), week) << c.what;
        EXPECT_EQ(RM_NV_getLgfTow(), tow) << c.what;
        EXPECT_EQ((int)Only(Sent(), QBPMSG_ASSERT).size(), c.asserts) << c.what;
        int32_t clk = 0;
        uint16_t src = 0;
        // With no copy selected the call must fail; otherwise the source number has to agree with
        // the selection and the value with that copy's own clock.
        const int haveClk = RM_NV_getLgfMclkOffset(&clk, &src);
        if (c.selected == 0) {
            EXPECT_EQ(haveClk, -1) << c.what;
            EXPECT_EQ(RM_NV_isLgfValid(1), 0) << c.what;
        } else {
            EXPECT_EQ(haveClk, 0) << c.what;
            EXPECT_EQ(src, c.selected) << c.what;
            EXPECT_EQ(clk, c.selected == 1 ? -777 : -555) << c.what;
            EXPECT_NE(RM_NV_isLgfValid(1), 0) << c.what;
        }
    }
    // The emptied NVRAM copy: id 0x0701, 40 words, validity 0.
    EXPECT_EQ(RM_NV_data.nvram[RM_NV_NVRAM_VALIDITY_WORD], 0);
}

TEST_F(Lgf, PositionOfTheCopyAndHeightFromTheFlashCopy) {
    // Station 0759 from its rounded ECEF position (CartConvert):
    // 35.160864380842916, 139.613837131139832, 70.1218455486 m.
    const double kLat = 35.160864380842916, kLon = 139.613837131139832, kH = 70.1218455486;
    const double D2R = 0.017453292519943295;
    Msg n = NvramCopy(1316, 1000, 0xFFFF, kX, kY, kZ);
    // 1000 m more in Z raises the point by about 1000 * sin(35.16 deg) = 576 m, enough to pass the
    // 500 m check. The time 500 ms older keeps NVRAM selected, so the result mixes both: latitude,
    // longitude and uncertainty from NVRAM, height from flash.
    Msg f = FlashCopy(1316, 500, 0xFFFF, kX, kY, kZ + 1000);   // higher, older
    RM_NV_loadNvData(n.data());
    RM_NV_loadFshData(f.data());
    RM_NV_validateLgf();
    ASSERT_EQ(RM_NV_data.selected, 1u);
    RM_NV_position p{};
    ASSERT_EQ(RM_NV_getLgfPosition(&p), 0);
    // The getter returns radians, the reference values are in degrees.
    EXPECT_NEAR(p.lat / D2R, kLat, 1e-9);
    EXPECT_NEAR(p.lon / D2R, kLon, 1e-9);
    EXPECT_GT(p.height, kH + 500.0);   // the flash copy's height
    EXPECT_EQ(p.alt_unc, 40.0);
    // Flash copy without a position: all from the NVRAM copy.
    RM_NV_data.flash[RM_NV_FLASH_VALIDITY_WORD] = RM_NV_VALID_TIME;
    ASSERT_EQ(RM_NV_getLgfPosition(&p), 0);
    EXPECT_NEAR(p.height, kH, 1e-3);
}

TEST_F(Lgf, ShortOrRepeatedCopiesAreNotLoaded) {
    Msg n = NvramCopy(1316, 1000, 0xFFFF, kX, kY, kZ);
    Msg shortMsg(n.begin(), n.begin() + 10);
    // The payload length is the word count less the three header words, so the header itself is
    // consistent and only the missing fields can cause the refusal.
    shortMsg[QBP_W_PLEN] = 7;
    RM_NV_loadNvData(shortMsg.data());
    EXPECT_FALSE(RM_NV_data.flags & RM_NV_F_NV_LOADED);
    EXPECT_EQ(Only(Sent(), QBPMSG_ASSERT).size(), 1u);
    Msg f = FlashCopy(1316, 1000, 0xFFFF, kX, kY, kZ);
    Msg shortFsh(f.begin(), f.begin() + 8);
    shortFsh[QBP_W_PLEN] = 5;
    RM_NV_loadFshData(shortFsh.data());
    RM_NV_loadFshData(nullptr);
    EXPECT_FALSE(RM_NV_data.flags & RM_NV_F_FSH_LOADED);

    RM_NV_loadNvData(n.data());
    EXPECT_TRUE(RM_NV_data.flags & RM_NV_F_NV_LOADED);
    // The loaded image does not keep the flag that marks it as coming from the chip; its header is
    // back to that of an image ready to send.
    EXPECT_EQ(RM_NV_data.nvram[QBP_W_FLAGS], 3);
    EXPECT_EQ(RM_NV_data.nv_cache.tow_ms, 1000u);
    Msg later = NvramCopy(1317, 2000, 0xFFFF, kX, kY, kZ);
    RM_NV_loadNvData(later.data());
    // Once a copy is loaded a second one is ignored, even if it is younger.
    EXPECT_EQ(RM_NV_data.nvram[RM_NV_NV_W_WEEK], 1316);   // loaded once
}

TEST_F(Lgf, ForcedLastGoodFixGoesIntoBothImages) {
    // ECEF of the geodetic points from CartConvert, truncated toward zero.
    struct Case {
        // The last row shows the truncation: 6378137 - 25.25 = 6378111.75 becomes 6378111. A
        // stored fix is rounded instead, so the two paths must not share one conversion unnoticed.
        double lat, lon, h;
        int32_t x, y, z;
    } cases[] = {
        {35.25, -122.75, 105.5, -2820941, -4385644, 3660612},
        {-33.8688, 151.2093, 58.0, -4646093, 2553229, -3534404},
        {0.0, 0.0, -25.25, 6378111, 0, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        Sent();
        // Each real takes three words, at 6, 9 and 12; the week is in word 18 and the time of week
        // in words 20 and 21, which makes 22 words the shortest complete message.
        Msg m(22, 0);
        QBP_InitQbpMsg(m.data(), 22, QBPMSG_CFG_FORCE_LGF, 7);
        QPOSLIB_DBL_dbl2qbp(&m[6], c.lat);
        QPOSLIB_DBL_dbl2qbp(&m[9], c.lon);
        QPOSLIB_DBL_dbl2qbp(&m[12], c.h);
        m[18] = 1316;
        // Given in seconds; the images hold milliseconds, so 345600000 is expected below.
        qbp_put32(m.data(), 20, 345600);
        // Before the NVRAM request its image has id 0 and the bus drops it.
        RM_NV_forcedLgf(m.data());
        Msgs s = Sent();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0][0], QBPMSG_DATA_CFG);

        RM_NV_NvRequest();
        RM_NV_NvRequest();
        s = Sent();
        // Two requests in a row produce one chip command, since the first leaves a requested flag
        // behind.
        ASSERT_EQ(s.size(), 1u) << "command 10 once";
        EXPECT_EQ(s[0], (Msg{QBPMSG_GC_COMMAND, 3, 3, 10, 0, 0}));
        RM_NV_forcedLgf(m.data());
        s = Sent();
        ASSERT_EQ(s.size(), 2u);
        const Msg& n = s[0];
        const Msg& f = s[1];
        EXPECT_EQ(n[0], QBPMSG_NV_DATA);
        EXPECT_EQ(qbp_get_i32(n.data(), RM_NV_NV_W_X), c.x) << c.lat;
        EXPECT_EQ(qbp_get_i32(n.data(), RM_NV_NV_W_X + 2), c.y) << c.lat;
        EXPECT_EQ(qbp_get_i32(n.data(), RM_NV_NV_W_X + 4), c.z) << c.lat;
        EXPECT_EQ(qbp_get32(n.data(), RM_NV_NV_W_TOW), 345600000u);
        EXPECT_EQ(n[RM_NV_NV_W_WEEK], 1316);
        // 3 is time plus position. The clock bit is absent because the forced message brings no
        // clock.
        EXPECT_EQ(n[RM_NV_NVRAM_VALIDITY_WORD], 3);
        EXPECT_EQ(f[RM_NV_FSH_W_OP], 0x1101);
        EXPECT_EQ(qbp_get_i32(f.data(), RM_NV_FSH_W_X), c.x) << c.lat;
        EXPECT_EQ(qbp_get_i32(f.data(), RM_NV_FSH_W_X + 2), c.y) << c.lat;
        EXPECT_EQ(qbp_get_i32(f.data(), RM_NV_FSH_W_X + 4), c.z) << c.lat;
        EXPECT_EQ(qbp_get32(f.data(), RM_NV_FSH_W_TOW), 345600000u);
        EXPECT_EQ(f[RM_NV_FSH_W_WEEK], 1316);
        EXPECT_EQ(f[RM_NV_FLASH_VALIDITY_WORD], 3);
        // Forcing a fix must not look like a load or a pending store: only the mark from the NVRAM
        // request remains.
        EXPECT_EQ(RM_NV_data.flags, RM_NV_F_NV_REQUESTED) << "no other state change";
    }
    // A message too short for its fields changes nothing.
    SetUp();
    Sent();
    // Ends just before word 20, so the time of week is missing and neither image may be sent.
    Msg shortMsg(20, 0);
    QBP_InitQbpMsg(shortMsg.data(), 20, QBPMSG_CFG_FORCE_LGF, 7);
    RM_NV_forcedLgf(shortMsg.data());
    EXPECT_TRUE(Sent().empty());
}

// The flash copy through the real storable application: stored in section
// 8 of a flash image file, read back after a restart as 0x0407 and used.
class LgfFlash : public sapptest::SappTest {};

TEST_F(LgfFlash, StoredCopyIsUsedAtTheNextStart) {
    start(3);
    FSH_DeInit();
    std::vector<uint16_t> stored;
    run([&] {
        SetFix();
        RM_NV_init();
        RM_NV_force_store(0);
        // Copied now because the module's state is overwritten below to imitate a restart, and
        // both the file and the echo are compared with it.
        stored.assign(RM_NV_data.flash, RM_NV_data.flash + RM_NV_FLASH_WORDS);
        sapptest::pump(200);
    });
    ASSERT_EQ(stored[RM_NV_FSH_W_OP], 0x1001);
    // The image file holds the record's words big-endian.
    const std::string img = vrtest::read_file(dir.file("flash1.img"));
    const std::string want = [&] {
        // The 20 words from word 6 on are the record itself; the header, section and operation
        // words before them belong to the message and are not searched for.
        std::vector<uint8_t> b(2 * 20);
        qbp_words_to_bytes(stored.data() + 6, 20, b.data());
        return std::string(b.begin(), b.end());
    }();
    EXPECT_NE(img.find(want), std::string::npos);

    // Next start: the engine state is fresh; the section echo brings it back.
    memset(&RM_NV_data, 0xA5, sizeof RM_NV_data);
    // Reading section 8 is a DATA_CFG message with operation 0; the storable application answers
    // with the section as a 0x0407 message.
    run([] {
        sapptest::send(QBPMSG_DATA_CFG, 8, 0x0000, 0);
        sapptest::pump(200);
    });
    const int k = sapptest::find(QBPMSG_CFG_LGF);
    ASSERT_GE(k, 0);
    Msg echo = sapptest::rx()[k].words;
    ASSERT_EQ(echo.size(), (size_t)RM_NV_FLASH_WORDS);
    EXPECT_EQ(Msg(echo.begin() + 6, echo.end()), Msg(stored.begin() + 6, stored.end()));

    // Restores the altitude limits and the other inputs before the init that replaces the 0xA5
    // fill, as at a real start.
    SetFix();
    RM_NV_init();
    RM_NV_loadFshData(echo.data());
    // Even a copy from the real storage has to wait for validation.
    EXPECT_EQ(RM_NV_data.selected, 0u);
    RM_NV_validateLgf();
    EXPECT_EQ(RM_NV_data.selected, 2u);
    EXPECT_EQ(RM_NV_getLgfWeek(), 1316);
    EXPECT_EQ(RM_NV_getLgfTow(), 518400250u);
    int32_t clk = 0;
    uint16_t src = 0;
    ASSERT_EQ(RM_NV_getLgfMclkOffset(&clk, &src), 0);
    EXPECT_EQ(clk, -1234);
    EXPECT_EQ(src, 2);
    RM_NV_position p{};
    ASSERT_EQ(RM_NV_getLgfPosition(&p), 0);
    EXPECT_NEAR(p.lat / 0.017453292519943295, 35.160864380842916, 1e-9);
    EXPECT_NEAR(p.lon / 0.017453292519943295, 139.613837131139832, 1e-9);
    EXPECT_NEAR(p.height, 70.1218455486, 1e-3);
    EXPECT_EQ(p.alt_unc, 100.0);
    // Twenty hex digits are the first five words; from there to the end, store reason included,
    // the reloaded image must match the golden one.
    EXPECT_EQ(Hex(RM_NV_data.flash, RM_NV_FLASH_WORDS).substr(20),
              std::string(kFlashGolden).substr(20));   // all but the operation word
}

}  // namespace
