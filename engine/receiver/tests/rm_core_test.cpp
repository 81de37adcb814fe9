// Receiver manager core: RF settings from the version section, the run
// state across start and stop events, the time event's reach into the
// satellite database, the self-prediction and SBAS calls of the erase mask
// and of the start and stop, and the self-prediction status answer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "aiding_orders.h"
#include "krn_clock.h"
#include "rm_wall_clock.h"
#include "agps_interface.h"
#include "nav_config.h"
#include "nav_state.h"
#include "nav_task.h"
#include "qbp_bus.h"
#include "rm_core.h"
#include "rm_nv.h"
#include "sbas_interface.h"
#include "ud_tm.h"
#include "vr_bus_recorder.h"

namespace {

using Words = std::vector<uint16_t>;
using Calls = std::vector<std::string>;

// Calls the receiver manager's entry points directly and checks what they leave behind in the
// global state, in the log of feature callbacks and in the messages recorded on port 21. The
// fixture starts each test with a fixed wall clock, empty callback tables and a freshly
// initialised navigation state. Tests that need callbacks install logging stubs through
// Features(). Most tests run a table: a row sets the globals, empties the log or the bus, fires
// one event and compares the outcome, so rows do not depend on each other. The last-good-fix erase
// test is the exception, as its steps build on one another.
vrtest::BusRecorder g_rec;
// The tests compare this log as a whole vector, so a missing, extra or reordered callback fails,
// not just a wrong argument.
Calls g_calls;

// The text written here is the format the expected lists use: type 4 with value 0 becomes
// "ESPOD_sendEspCmd 4 0". Changing one means changing the other.
int esp_cmd(uint16_t type, int32_t value) {
    g_calls.push_back("ESPOD_sendEspCmd " + std::to_string(type) + " " + std::to_string(value));
    return 0;
}
int esp_clear(void) {
    g_calls.push_back("ESPOD_clear");
    return 0;
}
int ee_clear(void) {
    g_calls.push_back("EEOD_clear");
    return 0;
}
void sbas_clear(uint16_t mask) { g_calls.push_back("SBAS_clear " + std::to_string(mask)); }
void sbas_start(void) { g_calls.push_back("SBAS_start"); }
void sbas_stop(void) { g_calls.push_back("SBAS_stop"); }
void ag_aq_init(int16_t mode) { g_calls.push_back("AG_AQ_init " + std::to_string(mode)); }


class RmCore : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        // The wall clock is a fixed stand-in: never the host's own.
        rmtest::UseWallClock(1112399997);   // 2005-04-01 23:59:57 UTC
        // Both the database's section reads and the self-prediction status answer are DATA_CFG
        // messages to port 21, so one recorder serves both tests.
        vrtest::bus_record(&g_rec, 21, {QBPMSG_DATA_CFG});
        memset(&EXT_SBAS_interface, 0, sizeof EXT_SBAS_interface);
        memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
        memset(&EEOD_interface, 0, sizeof EEOD_interface);
        memset(&ESPOD_interface, 0, sizeof ESPOD_interface);
        NAV_init();
        // Cleared last, so that the log starts empty after the whole set-up has run.
        g_calls.clear();
    }
    // The callback tables and clock hooks are process-wide. They are reset here so that the stubs
    // and the fixed time do not reach into tests that run later in the same binary, and the drain
    // keeps leftover messages out of their counts.
    void TearDown() override {
        KRN_ClockSetSystemOps(nullptr);
        memset(&EXT_SBAS_interface, 0, sizeof EXT_SBAS_interface);
        memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
        memset(&EEOD_interface, 0, sizeof EEOD_interface);
        memset(&ESPOD_interface, 0, sizeof ESPOD_interface);
        vrtest::bus_drain(21);
    }
    // Not part of SetUp: a test that skips this call runs with null callbacks, which is how a
    // build without the features looks to the receiver manager.
    static void Features(void) {
        ESPOD_interface.ESPOD_sendEspCmd = esp_cmd;
        ESPOD_interface.ESPOD_clear = esp_clear;
        EEOD_interface.EEOD_clear = ee_clear;
        EXT_SBAS_interface.SBAS_clear = sbas_clear;
        EXT_SBAS_interface.SBAS_start = sbas_start;
        EXT_SBAS_interface.SBAS_stop = sbas_stop;
        EXT_AG_interface.AG_AQ_init = ag_aq_init;
    }
};

// Builds section 9 as the storage would deliver it. The clock is split into whole hertz and a
// signed fraction in 1/32768 Hz, so 16368000 with 16384 stands for 16368000.5 Hz.
Words Version(int32_t clockHz, int16_t clockFrac, int32_t scale, uint16_t tcxo, uint16_t add, int16_t sub,
              uint16_t rf, uint16_t words = 64) {
    Words m(words, 0);
    QBP_InitQbpMsg(m.data(), words, QBPMSG_CFG_VERSION, QBP_PORT_SAPP);
    m[3] = 9;
    // The highest field sits in word 59, so a shorter section keeps its header and zeros only;
    // writing on would run past the vector.
    if (words < 60)
        return m;
    m[46] = tcxo;
    m[47] = add;
    qbp_put32(m.data(), 48, (uint32_t)clockHz);
    m[50] = (uint16_t)clockFrac;
    m[51] = rf;
    qbp_put32(m.data(), 56, (uint32_t)scale);
    m[59] = (uint16_t)sub;
    return m;
}

TEST_F(RmCore, RfSettingsFromTheVersionSection) {
    // The scale 67108864 is 2^26 and must come out as a millisecond scale of 1 + 1/1023; a scale
    // of 0 gives exactly 1.
    Words v = Version(16368000, 16384, 67108864, 500, 120, 16368, 33300);
    RM_processConfigVersion(v.data());
    // An exact comparison is fine here, because a half is represented without error in a double.
    EXPECT_EQ(RM_RF_data.sample_clock, 16368000.5);
    EXPECT_EQ(RM_RF_data.ms_scale, 1.0 + 1.0 / 1023.0);
    // 2^38 Doppler counts per cycle of the 16368000.5 Hz sample clock,
    // worked out apart (python3, exact fractions): 16793.6155026388 counts
    // per hertz, 5.95464389334666e-05 Hz per count.
    EXPECT_NEAR(RM_RF_data.doppler_per_hz, 16793.6155026388, 1e-9);
    EXPECT_NEAR(RM_RF_data.hz_per_doppler, 5.95464389334666e-05, 1e-18);
    EXPECT_EQ(RM_RF_data.tcxo_ppb, 500);
    EXPECT_EQ(RM_RF_data.tcxo_add_ppb, 120);
    EXPECT_EQ(RM_RF_data.sub_per_ms, 16368);
    EXPECT_EQ(RM_RF_data.rf_type, 33300);
    // The reset keeps the additional uncertainty and the sub-epoch count.
    RM_RF_init();
    EXPECT_EQ(RM_RF_data.sample_clock, 0.0);
    EXPECT_EQ(RM_RF_data.ms_scale, 1.0);
    EXPECT_EQ(RM_RF_data.doppler_per_hz, 0.0);
    EXPECT_EQ(RM_RF_data.tcxo_ppb, 0);
    EXPECT_EQ(RM_RF_data.rf_type, 0);
    EXPECT_EQ(RM_RF_data.tcxo_add_ppb, 120);
    EXPECT_EQ(RM_RF_data.sub_per_ms, 16368);
}

// A sample clock that is not above 0 cannot scale Dopplers: the settings
// already taken stay (no infinite or negative Doppler scale).
TEST_F(RmCore, NonPositiveSampleClockKeepsTheSettings) {
    // Differs from the bad messages in every checked field: those carry 5 and 9s, so a partly
    // applied bad section shows up in at least one expectation.
    Words good = Version(16368000, 0, 0, 500, 0, 16368, 33300);
    // The negative fraction row has 0 whole hertz and -1/32768 Hz, so the test for a usable clock
    // has to look at the sum and not at the whole hertz alone.
    struct {
        const char* what;
        Words msg;
    } cases[] = {
        {"zero", Version(0, 0, 5, 9, 9, 9, 9)},
        {"negative", Version(-16368000, 0, 5, 9, 9, 9, 9)},
        {"negative fraction", Version(0, -1, 5, 9, 9, 9, 9)},
        {"section too short for the RF fields", Version(0, 0, 0, 0, 0, 0, 0, 20)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The good section is loaded again for each row, so a row that spoils the settings cannot
        // make the next one fail.
        RM_processConfigVersion(good.data());
        RM_processConfigVersion(c.msg.data());
        EXPECT_EQ(RM_RF_data.sample_clock, 16368000.0);
        EXPECT_EQ(RM_RF_data.ms_scale, 1.0);
        EXPECT_NEAR(RM_RF_data.hz_per_doppler, 5.95464371144772e-05, 1e-18);   // 16368000 / 2^38
        EXPECT_EQ(RM_RF_data.tcxo_ppb, 500);
        EXPECT_EQ(RM_RF_data.sub_per_ms, 16368);
        EXPECT_EQ(RM_RF_data.rf_type, 33300);
    }
}

TEST_F(RmCore, TimeJumpsAboveFiveSecondsReachTheDatabase) {
    // The limit is strict on both sides: 5000 ms stays local, 5001 ms goes through. 0x7FFFFFFF
    // breaks the size rule and must not reach the database, while 0x80000000 must, although its
    // absolute value does not fit in an int32_t.
    struct {
        int32_t jump;
        bool reaches;
    } cases[] = {
        {0, false},      {5000, false},  {-5000, false},       {5001, true},
        {-5001, true},   {-604800001, true}, {0x7FFFFFFF, false}, {(int32_t)0x80000000, true},
    };
    // The database's time event reads its real-time monitoring section back.
    for (const auto& c : cases) {
        vrtest::bus_drain(21);
        RM_EV_timeUpdated(3, c.jump);
        bool read = false;
        // Word 3 is the section and word 4 the operation, with 0 for a read. Other traffic is
        // ignored; one matching read is enough.
        for (const Words& w : vrtest::bus_drain(21))
            read |= w[3] == 19 && w[4] == 0;
        EXPECT_EQ(read, c.reaches) << c.jump;
    }
}

TEST_F(RmCore, RunStateAcrossStartAndStop) {
    Features();
    struct {
        const char* what;
        // 0 is start-up, 1 stopped by control, 2 running. A stop notice ends in 0 from each state,
        // a control stop turns 2 into 1 and leaves 0 and 1 alone, and a start ends in 2. Callbacks
        // run only when running begins or ends, so repeated events stay silent.
        int16_t state;
        int event;   // 0 stop notice, 1 start notice, 2 control stop
        // Read by the stop notice only, where 1 asks for the time to be re-initialised; the other
        // events leave it unused.
        uint16_t word;
        int16_t after;
        bool navigationStop;
        Calls calls;
    } cases[] = {
        {"stop notice while running", 2, 0, 1, 0, true,
         {"AG_AQ_init 0", "SBAS_stop", "EEOD_clear", "ESPOD_clear", "ESPOD_sendEspCmd 4 0"}},
        {"stop notice while stopped", 1, 0, 0, 0, false, {}},
        {"stop notice at start-up", 0, 0, 1, 0, false, {}},
        {"control stop while running", 2, 2, 0, 1, true,
         {"AG_AQ_init 0", "SBAS_stop", "EEOD_clear", "ESPOD_clear", "ESPOD_sendEspCmd 4 0"}},
        {"control stop while stopped", 1, 2, 0, 1, false, {}},
        {"control stop at start-up", 0, 2, 0, 0, false, {}},
        {"start notice", 0, 1, 0, 2, false, {"SBAS_start", "ESPOD_sendEspCmd 5 0"}},
        {"start notice after a control stop", 1, 1, 0, 2, false, {"SBAS_start", "ESPOD_sendEspCmd 5 0"}},
        {"start notice while running", 2, 1, 0, 2, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RM_EV_data = c.state;
        NavState.mode = NAV_MODE_FIX_VALID;
        // A marker week: it survives only if the event leaves the time alone, since both holding
        // and re-initialising turn it into 0xFFFF.
        UD_TM_data.current.week = 1316;
        UD_TM_data.current.flags = 0;
        g_calls.clear();
        if (c.event == 0)
            RM_EV_handleInfoStopGW(c.word);
        else if (c.event == 1)
            RM_EV_handleInfoStartGW(c.word);
        else
            RM_EV_handleControlStop();
        EXPECT_EQ(RM_EV_data, c.after);
        EXPECT_EQ(g_calls, c.calls);
        // The navigation state is reset and the time is held for
        // propagation, or re-initialised when the notice asks for it.
        EXPECT_EQ(NavState.mode, c.navigationStop ? NAV_MODE_INITIAL : NAV_MODE_FIX_VALID);
        // The request wins over holding. A running receiver stopped with word 1 ends with week
        // 0xFFFF and no propagate flag; a control stop while running ends with week 0xFFFF and the
        // flag set.
        bool timeCleared = c.event == 0 && c.word == 1;
        EXPECT_EQ(UD_TM_data.current.week, timeCleared || c.navigationStop ? 0xFFFF : 1316);
        EXPECT_EQ((UD_TM_data.current.flags & UD_TM_FLAG_PROPAGATE) != 0, c.navigationStop && !timeCleared);
    }
}

TEST_F(RmCore, EraseMaskFeatureCalls) {
    Features();
    // Bits 0x1000 and 0x2000 together give the single command 6, not 8 followed by 2. The last
    // row, 0x0400 + 0x0040 + 0x0020 + 0x0004, fixes the call order when several bits are set.
    struct {
        uint32_t mask;
        Calls calls;
    } cases[] = {
        {0x3000, {"ESPOD_sendEspCmd 6 -1"}},
        {0x1000, {"ESPOD_sendEspCmd 8 -1"}},
        {0x2000, {"ESPOD_sendEspCmd 2 -1"}},
        {0x0004, {"ESPOD_sendEspCmd 7 0"}},
        {0x0020, {"SBAS_clear 1"}},
        {0x0040, {"SBAS_clear 2"}},
        {0x0400, {"SBAS_clear 8"}},
        {0x0464, {"ESPOD_sendEspCmd 7 0", "SBAS_clear 1", "SBAS_clear 2", "SBAS_clear 8"}},
    };
    for (const auto& c : cases) {
        g_calls.clear();
        RM_IM_process_control(c.mask);
        EXPECT_EQ(g_calls, c.calls) << std::hex << c.mask;
    }
    // Without the features nothing is called and nothing fails.
    memset(&ESPOD_interface, 0, sizeof ESPOD_interface);
    // The EEOD and AG callbacks stay installed, so the empty log also shows that these mask bits
    // do not call them.
    memset(&EXT_SBAS_interface, 0, sizeof EXT_SBAS_interface);
    g_calls.clear();
    RM_IM_process_control(0x3464);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(RmCore, EraseMaskClearsTheLastGoodFixCopies) {
    // The non-zero pattern tells an erased word from an untouched one. It is filled in once, so
    // the erases below add up: the flash validity goes 0xFFFF, 0xFFDF, 0xFFDD, 0xFFDC, 0xFFD8 as
    // bits 0x20, 0x02, 0x01 and 0x04 are dropped.
    for (int k = 0; k < RM_NV_NVRAM_WORDS; ++k)
        RM_NV_data.nvram[k] = 0x5A5A;
    for (int k = 0; k < RM_NV_FLASH_WORDS; ++k)
        RM_NV_data.flash[k] = 0x5A5A;
    RM_NV_data.nvram[RM_NV_NVRAM_VALIDITY_WORD] = 0xFFFF;
    RM_NV_data.flash[RM_NV_FLASH_VALIDITY_WORD] = 0xFFFF;
    RM_NV_data.flags = 0x07FF;
    RM_NV_data.selected = RM_NV_SEL_NVRAM;
    RM_IM_process_control(0x20000);
    EXPECT_EQ(RM_NV_data.nvram[RM_NV_NVRAM_VALIDITY_WORD], 0xFFDF);
    EXPECT_EQ(RM_NV_data.flash[RM_NV_FLASH_VALIDITY_WORD], 0xFFDF);
    EXPECT_EQ(RM_NV_data.flags, 0x07FF & ~0x0600);
    // Position: coordinates, altitude uncertainty, satellite words.
    RM_IM_process_control(0x00001);
    // Six words are the three 32-bit coordinates.
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(RM_NV_data.nvram[RM_NV_NV_W_X + k], 0);
        EXPECT_EQ(RM_NV_data.flash[RM_NV_FSH_W_X + k], 0);
    }
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(RM_NV_data.nvram[RM_NV_NV_W_SATS + k], 0);
    EXPECT_EQ(RM_NV_data.nvram[RM_NV_NVRAM_VALIDITY_WORD], 0xFFDD);
    EXPECT_EQ(RM_NV_data.flash[RM_NV_FLASH_VALIDITY_WORD], 0xFFDD);
    EXPECT_EQ(RM_NV_data.flags & 0x0630, 0);
    // The position erase must leave the stored time alone.
    EXPECT_EQ(RM_NV_data.nvram[RM_NV_NV_W_WEEK], 0x5A5A);
    // Stored time: week, time of week, selection.
    RM_IM_process_control(0x00004);
    EXPECT_EQ(RM_NV_data.nvram[RM_NV_NV_W_WEEK], 0);
    EXPECT_EQ(qbp_get32(RM_NV_data.nvram, RM_NV_NV_W_TOW), 0u);
    EXPECT_EQ(RM_NV_data.flash[RM_NV_FSH_W_WEEK], 0);
    EXPECT_EQ(qbp_get32(RM_NV_data.flash, RM_NV_FSH_W_TOW), 0u);
    EXPECT_EQ(RM_NV_data.selected, 0u);
    EXPECT_EQ(RM_NV_data.flash[RM_NV_FLASH_VALIDITY_WORD], 0xFFDC);
    // Clock.
    EXPECT_NE(RM_NV_data.flash[RM_NV_FSH_W_CLOCK], 0);
    RM_IM_process_control(0x00008);
    // The clock offset takes two words in the NVRAM image but one in the flash image, hence the
    // two ways of reading it.
    EXPECT_EQ(qbp_get32(RM_NV_data.nvram, RM_NV_NV_W_CLOCK), 0u);
    EXPECT_EQ(RM_NV_data.flash[RM_NV_FSH_W_CLOCK], 0);
    EXPECT_EQ(RM_NV_data.nvram[RM_NV_NVRAM_VALIDITY_WORD], 0xFFD8);
    EXPECT_EQ(RM_NV_data.flash[RM_NV_FLASH_VALIDITY_WORD], 0xFFD8);
}

TEST_F(RmCore, SelfPredictionStatusAnswer) {
    // The word after 34 is 1 only when week and time of week are both known; 0xFFFF or 0xFFFFFFFF
    // makes it 0, yet the raw values are still sent. The answer keeps the query's top three flag
    // bits and replaces the low part with 3, so 0x6000 | 19 becomes 0x6003. Time 518400123 is
    // 0x1EE6287B, high word first.
    struct {
        uint16_t week;
        uint32_t tow;
        uint16_t queryFlags;
        Words want;
    } cases[] = {
        {1316, 518400123u, 0x6000 | 19, {0x020B, 0x6003, 7, 23, 0x3100, 34, 1, 1316, 0x1EE6, 0x287B}},
        {0xFFFF, 518400123u, 19, {0x020B, 0x0003, 7, 23, 0x3100, 34, 0, 0xFFFF, 0x1EE6, 0x287B}},
        {1316, 0xFFFFFFFFu, 0xE000, {0x020B, 0xE003, 7, 23, 0x3100, 34, 0, 1316, 0xFFFF, 0xFFFF}},
    };
    for (const auto& c : cases) {
        UD_TM_data.current.week = c.week;
        UD_TM_data.current.tow_ms = c.tow;
        uint16_t q[3] = {QBPMSG_ESP_STATUS_QUERY, c.queryFlags, 0};
        RM_processEspStatusQuery(q);
        std::vector<Words> sent = vrtest::bus_drain(21);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], c.want);
    }
}

}  // namespace
