// Chip real-time clock: time-of-week arithmetic, the write 0x070A, the read
// 0x070B turned into a source-4 time stamp, and the host clock set from GPS.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "krn_time.h"
#include "krn_clock.h"
#include "rm_wall_clock.h"
#include "ksf_cfg.h"
#include "nav_config.h"
#include "nav_state.h"
#include "qbp_bus.h"
#include "rm_core.h"
#include "rm_gc.h"
#include "rm_rtc.h"
#include "rm_xo.h"
#include "tm_conv.h"
#include "ud_tm.h"
#include "vr_bus_recorder.h"

namespace {

// Checks the clock code in steps: sums on plain values, the write messages caught by a bus
// recorder, hand-built read messages passed to RM_RO_process_rtc_read, and the setting of a
// substitute host clock. The Rtc fixture brings the shared globals to a known state; a test then
// sets the current time, calls a handler and compares what Sent() returns or what the stamp holds.
// Sent() also serves to discard earlier messages before a count. Tables whose rows must not
// influence each other call SetUp() again for each row.
constexpr uint16_t kRecPort = 22;
vrtest::BusRecorder g_rec;
using Msgs = std::vector<std::vector<uint16_t>>;


class Rtc : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        vrtest::bus_record(&g_rec, kRecPort, {QBPMSG_GC_RTC_WRITE});
        memset(&xo, 0, sizeof xo);
        RM_RF_data.ms_scale = 0.5;      // with N = 16384 the drift rate is a / 1e6
        RM_RF_data.sub_per_ms = 16384;
        CF_RC_data.enable = 0;
        CF_RC_data.interval = 0;
        NavState.mode = 0;
        UD_TM_Init();
        TM_internal_data.utc_offset = 13;
        TM_internal_data.leap_now = TM_internal_data.leap_future = 13;
        RM_RO_init();
        KRN_SystemTimeReset();
        rmtest::UseWallClock(0);
    }
    void TearDown() override {
        KRN_ClockSetSystemOps(nullptr);
        KRN_SystemTimeReset();
    }
    static void SetTime(uint16_t week, uint32_t tow, double frac, uint32_t unc) {
        UD_TM_time& c = UD_TM_data.current;
        // Initialises the record as a whole, so it has to come before the assignments below.
        UD_TM_InitStruct(&c, UD_TM_SRC_FIX);
        c.week = week;
        c.tow_ms = tow;
        c.tow_frac = frac;
        // 70000 is 0x00011170, which the write test expects as the words 0x0001 and 0x1170.
        c.epoch_ms = 70000;
        c.epoch_sub = 1234;
        c.flags = UD_TM_FLAG_EPOCH_VALID;
        c.uncertainty = unc;
    }
    static Msgs Sent() { return vrtest::bus_drain(kRecPort); }
};

TEST(RtcArithmetic, RtcTimesAndTimeOfWeekSums) {
    RM_RO_TOW t;
    // 604801 s is one week of 604800 s plus 1 s, and 16384 of 32768 ticks add half a second: week
    // 1, 1500 ms.
    RM_RO_RTC2Tow({604801, 16384}, &t);
    EXPECT_EQ(t.weeks, 1);
    EXPECT_EQ(t.tow_ms, 1500u);
    EXPECT_EQ(t.frac, 0.0);
    RM_RO_RTC2Tow({10, 1}, &t);   // one tick: 0.030517578125 ms
    EXPECT_EQ(t.tow_ms, 10000u);
    EXPECT_DOUBLE_EQ(t.frac, 0.030517578125);

    // The ticks have to borrow a second: 100 s less 40.5 s is 59 s and 16384 ticks.
    RM_RO_RTC d = RM_RO_RTC_Diff({100, 0}, {40, 16384});
    EXPECT_EQ(d.seconds, 59u);
    EXPECT_EQ(d.ticks, 16384);

    // Initialisers read {fraction, ms, weeks}. Row 1: 604799999 + 2 passes the week length by 1,
    // so 1 ms and week 8. Row 2 reaches exactly 604800000 and is not carried, as the carry starts
    // above the week length. Row 5: 3 - 5.5 is -2.5 ms, which borrows a week and becomes
    // 604799997.5 in week 2.
    struct Case {
        RM_RO_TOW a, b;
        bool add;
        RM_RO_TOW want;
    } cases[] = {
        {{0.0, 604799999, 7}, {0.0, 2, 0}, true, {0.0, 1, 8}},
        {{0.0, 604799998, 7}, {0.0, 2, 0}, true, {0.0, 604800000, 7}},   // stays in the week
        {{0.75, 10, 3}, {0.5, 5, 1}, true, {0.25, 16, 4}},
        {{0.25, 10, 3}, {0.5, 5, 1}, false, {0.75, 4, 2}},
        {{0.0, 3, 3}, {0.5, 5, 0}, false, {0.5, 604799997, 2}},
    };
    for (const Case& c : cases) {
        RM_RO_TOW r = c.add ? RM_RO_AddTow(c.a, c.b) : RM_RO_SubtractTow(c.a, c.b);
        EXPECT_DOUBLE_EQ(r.frac, c.want.frac) << c.a.tow_ms;
        EXPECT_EQ(r.tow_ms, c.want.tow_ms) << c.a.tow_ms;
        EXPECT_EQ(r.weeks, c.want.weeks) << c.a.tow_ms;
    }
}

TEST_F(Rtc, WriteCarriesTheCurrentTimeEvery64Epochs) {
    SetTime(1316, 518400250, 0.5, 2000);
    CF_RC_data.enable = 1;
    CF_RC_data.interval = 30;
    // 63 calls must stay silent; the call after the loop is the 64th and sends the write.
    for (int k = 0; k < 63; ++k)
        RM_RO_trackHandler();
    EXPECT_TRUE(Sent().empty());
    RM_RO_trackHandler();
    Msgs m = Sent();
    ASSERT_EQ(m.size(), 1u);
    // Word 2 counts the words after the first three: 18 - 3 = 15. The pairs are high word first:
    // epoch in 4-5, sub-epoch 1234 in 6-7, uncertainty 2000 in 8-9, time of week in 10-11. The
    // fraction 0.5 is expected as 0x7FFFFFFF, which is 0.5 times 0xFFFFFFFF truncated. Week and
    // interval follow in 14 and 15.
    const std::vector<uint16_t> want = {0x070A, 3,      15,     0x0012, 0x0001, 0x1170, 0,      1234, 0,
                                        2000,   0x1EE6, 0x28FA, 0x7FFF, 0xFFFF, 1316,   30,     0,    0};
    EXPECT_EQ(m[0], want);
    EXPECT_EQ(RM_RO_data.flags, RM_RO_F_TIME_VALID);
    EXPECT_EQ(RM_RO_data.read_stamp.uncertainty, 2000u);

    // Without a time the write says so; both ring buffers have been used.
    UD_TM_Init();
    // The interval stays at 30, so the zero expected in word 15 shows that it is sent only while
    // enabled.
    CF_RC_data.enable = 0;
    RM_RO_ForceWrite();
    m = Sent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0][3], 0);
    EXPECT_EQ(m[0][15], 0);
    EXPECT_EQ(RM_RO_writemsg.msg[0][0], 0x070A);
    EXPECT_EQ(RM_RO_writemsg.msg[1][0], 0x070A);

    // Disabling the reads is written at once and blocks the forced write.
    RM_RO_RTC_read_enable(0);
    EXPECT_EQ(RM_RO_data.read_disable, 1);
    m = Sent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0][3], RM_RO_F_READ_ENABLE_CHANGE);
    RM_RO_ForceWrite();
    EXPECT_TRUE(Sent().empty());
}

// The navigation stop forces a write and then clears the clock's state; the
// erase mask writes twice before the same stop. The writes still queued for
// the chip link reach it whole; the state is cleared, the drift word kept.
TEST_F(Rtc, ClearLeavesQueuedWritesToTheChip) {
    const uint16_t kValid = RM_RO_F_TIME_VALID;
    struct Case {
        const char* what;
        void (*before)();
        std::vector<uint16_t> flags;
    } cases[] = {
        {"navigation stop", [] { RM_RO_ForceWrite(); }, {kValid}},
        {"erase mask: accurate time erased, reads disabled",
         [] {
             // The erased flag stays set after its own write, so the second message is expected to
             // carry it together with the read-enable change.
             RM_RO_RTC_erase_accurate_time();
             RM_RO_RTC_read_enable(0);
         },
         {(uint16_t)(RM_RO_F_ERASED | kValid),
          (uint16_t)(RM_RO_F_ERASED | kValid | RM_RO_F_READ_ENABLE_CHANGE)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RM_RO_init();
        RM_RO_Set_ppm(25);
        SetTime(1316, 518400250, 0.5, 2000);
        c.before();
        // Clears before the messages are drained: both the count and the contents below would fail
        // if clearing wiped buffers that are still queued.
        RM_RO_Clear();
        Msgs m = Sent();
        ASSERT_EQ(m.size(), c.flags.size());
        for (size_t k = 0; k < m.size(); ++k) {
            ASSERT_EQ(m[k].size(), 18u);
            EXPECT_EQ(m[k][0], QBPMSG_GC_RTC_WRITE);
            EXPECT_EQ(m[k][3], c.flags[k]);
            EXPECT_EQ(qbp_get32(m[k].data(), 10), 518400250u);
            EXPECT_EQ(m[k][14], 1316);
        }
        EXPECT_EQ(RM_RO_data.flags, 0);
        EXPECT_EQ(RM_RO_data.read_disable, 0);
        EXPECT_EQ(RM_RO_data.drift, 25);
    }
}

TEST_F(Rtc, TimeUpdatesWriteOnlyWhenBetterThanTheWrittenTime) {
    SetTime(1316, 518400250, 0.0, 2000);
    // This write sets the uncertainty to beat, 2000; its message is then discarded so that it does
    // not count for the first row.
    RO_update_write();
    Sent();
    // The rows build on each other, with no SetUp() between them. An equal 2000 is not written;
    // 1999 is, and becomes the new mark. Times that came from the chip clock itself are not
    // written back, even at 10. The host time at 1000 beats 1999.
    struct Case {
        uint16_t source;
        uint32_t unc;
        bool write;
    } cases[] = {{UD_TM_SRC_FIX, 2000, false}, {UD_TM_SRC_FIX, 1999, true}, {UD_TM_SRC_RTC, 10, false},
                 {UD_TM_SRC_RTC_PROP, 10, false}, {UD_TM_SRC_HOST, 1000, true}};
    for (const Case& c : cases) {
        UD_TM_data.current.source = c.source;
        UD_TM_data.current.uncertainty = c.unc;
        RM_RO_TimeEventHandler();
        EXPECT_EQ(Sent().size(), c.write ? 1u : 0u) << c.source << " " << c.unc;
    }
}

// A read: written at GPS week 1316, 518400000 ms; the chip epochs of write
// and read lie 2000 counts of 0.5 ms apart (1000 ms); the RTC ran `rtcMs`.
std::vector<uint16_t> Read(uint32_t rtcMs, uint16_t status = RM_RO_ST_HOST_TIME) {
    std::vector<uint16_t> m(RM_RO_READ_WORDS, 0);
    QBP_InitQbpMsg(m.data(), RM_RO_READ_WORDS, QBPMSG_RTC_READ, 0);
    m[RM_RO_RD_W_STATUS] = status;
    qbp_put32(m.data(), RM_RO_RD_W_EPOCH_MS, 90000);
    qbp_put32(m.data(), RM_RO_RD_W_EPOCH_SUB, 77);
    m[RM_RO_RD_W_READ_SUB] = 16384;
    // The write happened at 40.5 s on the chip clock, so both the seconds and the tick fields are
    // in use.
    const uint64_t writeTicks = 40ull * 32768 + 16384;
    // The product needs 64 bits: a week of 604800000 ms times 32768 does not fit in 32. For 60000
    // ms it adds 1966080 ticks, giving a read at 100.5 s.
    const uint64_t readTicks = writeTicks + (uint64_t)rtcMs * 32768 / 1000;
    m[RM_RO_RD_W_READ_TICKS] = (uint16_t)(readTicks % 32768);
    qbp_put32(m.data(), RM_RO_RD_W_READ_SEC, (uint32_t)(readTicks / 32768));
    m[RM_RO_RD_W_WRITE_SUB] = 16384;
    m[RM_RO_RD_W_WRITE_TICKS] = (uint16_t)(writeTicks % 32768);
    qbp_put32(m.data(), RM_RO_RD_W_WRITE_SEC, (uint32_t)(writeTicks / 32768));
    // 6000 - 4000 = 2000 counts of 0.5 ms add 1000 ms to the RTC run, so 60000 ms after 518400000
    // gives 518461000.
    qbp_put32(m.data(), RM_RO_RD_W_PAIR_A, 6000);
    qbp_put32(m.data(), RM_RO_RD_W_PAIR_B, 4000);
    qbp_put32(m.data(), RM_RO_RD_W_UNC_BASE, 500);
    qbp_put32(m.data(), RM_RO_RD_W_TOW, 518400000);
    m[RM_RO_RD_W_WEEK] = 1316;
    return m;
}

TEST_F(Rtc, ReadGivesASource4StampWithItsUncertainty) {
    // In the 60 s row the uncertainty is run (ms) times drift word / 300 plus the base: 60000 *
    // 100 / 300 + 500 = 20500. The low-drift rows expect run / 5 instead, 12000 for 60 s, even
    // with drift 0. The calibrated row has a mean drift of 20 / 10 = 2, so 200000 ms * 2 / 1e6
    // moves the time by 0.4 ms, and its uncertainty is divided by 20. 0xFFFFFFFE stands for an
    // unknown uncertainty, though the time itself is still computed.
    struct Case {
        const char* what;
        uint32_t rtcMs;
        uint16_t status;
        int16_t drift;
        uint16_t interval;
        int32_t driftSum;
        uint32_t driftCount;
        uint32_t tow;
        double frac;
        uint32_t unc;
    } cases[] = {
        {"60 s", 60000, 2, 100, 0, 0, 0, 518461000, 0.0, 20000 + 500},
        {"59.5 s", 59500, 2, 100, 0, 0, 0, 518460500, 0.0, 19833 + 500},
        {"200 s", 200000, 2, 100, 0, 0, 0, 518601000, 0.0, 1970000 + 500},
        {"untrusted", 60000, 0x0A, 100, 0, 0, 0, 518461000, 0.0, 0xFFFFFFFEu},
        {"a week", 604800000, 2, 100, 0, 0, 0, 518401000, 0.0, 0xFFFFFFFEu},
        {"beyond the bound", 430000000, 2, 100, 0, 0, 0, 343601000, 0.0, 0xFFFFFFFEu},
        {"1 s at 0.1 ppm", 1000, 2, 1, 0, 0, 0, 518402000, 0.0, 3 + 500},
        {"calibrated", 200000, 2, 100, 30, 20, 10, 518601000, 0.4, (1970000 + 500) / 20},
        {"calibration too short", 200000, 2, 100, 30, 0, 0, 518601000, 0.0, 1970000 + 500},
        // Drift words below 1 ppm: no overflow bound, no negative product.
        {"drift 0.5 ppm, 60 s", 60000, 2, 5, 0, 0, 0, 518461000, 0.0, 12000},
        {"drift 0.5 ppm, 200 s", 200000, 2, 5, 0, 0, 0, 518601000, 0.0, 40000},
        {"drift 0", 200000, 2, 0, 0, 0, 0, 518601000, 0.0, 40000},
    };
    for (const Case& c : cases) {
        // Without a fresh start the stamp offered by the previous row would still be the current
        // time, and the last check could pass on it.
        SetUp();
        RM_RO_Set_ppm(c.drift);
        std::vector<uint16_t> m = Read(c.rtcMs, c.status);
        m[RM_RO_RD_W_CAL_INTERVAL] = c.interval;
        qbp_put32(m.data(), RM_RO_RD_W_DRIFT_SUM, (uint32_t)c.driftSum);
        qbp_put32(m.data(), RM_RO_RD_W_DRIFT_COUNT, c.driftCount);
        RM_RO_process_rtc_read(m.data());
        const UD_TM_time& s = RM_RO_data.read_stamp;
        EXPECT_EQ(s.source, UD_TM_SRC_RTC) << c.what;
        EXPECT_EQ(s.quality, 5) << c.what;
        EXPECT_EQ(s.epoch_ms, 90000) << c.what;
        EXPECT_EQ(s.epoch_sub, 77u) << c.what;
        // Before the run is added the time is 518401000 ms, 86399000 ms short of the week's end,
        // so the two rows longer than a day land in week 1317.
        EXPECT_EQ(s.week, c.rtcMs >= 604800000u ? 1317 : c.rtcMs > 86400000u ? 1317 : 1316) << c.what;
        EXPECT_EQ(s.tow_ms, c.tow) << c.what;
        EXPECT_NEAR(s.tow_frac, c.frac, 1e-6) << c.what;
        EXPECT_EQ(s.uncertainty, c.unc) << c.what;
        EXPECT_EQ(UD_TM_data.current.source, UD_TM_SRC_RTC) << c.what << ": offered";
    }
}

TEST_F(Rtc, ReadsThatOfferOnlyTheEpochOrNothing) {
    // Without the host-time status only the chip epoch is offered.
    std::vector<uint16_t> m = Read(60000, 0);
    RM_RO_process_rtc_read(m.data());
    EXPECT_EQ(RM_RO_data.read_stamp.epoch_ms, 90000);
    EXPECT_EQ(RM_RO_data.read_stamp.tow_ms, UD_TM_TOW_UNKNOWN);
    EXPECT_EQ(RM_RO_data.read_stamp.week, UD_TM_WEEK_UNKNOWN);

    // Reads disabled: the stamp is built, nothing reaches time keeping.
    SetUp();
    // Disabled after SetUp(), because RM_RO_init() runs there. The stamp is still worked out, so
    // the block has to sit between the stamp and time keeping.
    RM_RO_RTC_read_enable(0);
    m = Read(60000);
    RM_RO_process_rtc_read(m.data());
    EXPECT_EQ(RM_RO_data.read_stamp.tow_ms, 518461000u);
    EXPECT_EQ(UD_TM_data.current.source, UD_TM_SRC_NONE);

    // No sub-epoch counts per millisecond or no usable scale: refused.
    const struct {
        // Covers a zero and a negative count as well as a zero and a NaN scale; NaN compares false
        // with everything, so a plain test against zero lets it through.
        int16_t n;
        double scale;
    } bad[] = {{0, 0.5}, {-5, 0.5}, {16384, 0.0}, {16384, NAN}};
    for (const auto& b : bad) {
        SetUp();
        RM_RF_data.sub_per_ms = b.n;
        RM_RF_data.ms_scale = b.scale;
        m = Read(60000);
        RM_RO_process_rtc_read(m.data());
        EXPECT_EQ(UD_TM_data.current.source, UD_TM_SRC_NONE) << b.n << " " << b.scale;
        EXPECT_EQ(RM_RO_data.read_stamp.tow_ms, UD_TM_TOW_UNKNOWN) << b.n << " " << b.scale;
    }

    // A base uncertainty near the top saturates at "unknown", never wraps.
    SetUp();
    m = Read(60000);
    // Only 254 units lie between this base and 0xFFFFFFFE, fewer than a 60 s run adds. A wrapped
    // 32-bit sum would come out small and pass for a very accurate time.
    qbp_put32(m.data(), RM_RO_RD_W_UNC_BASE, 0xFFFFFF00u);
    RM_RO_process_rtc_read(m.data());
    EXPECT_EQ(RM_RO_data.read_stamp.uncertainty, 0xFFFFFFFEu);

    // A short message is not read.
    SetUp();
    m = Read(60000);
    m.resize(20);
    // The length word is kept consistent with the cut, 20 - 3 = 17, so the message is well formed
    // and merely too short.
    m[QBP_W_PLEN] = 17;
    RM_RO_process_rtc_read(m.data());
    EXPECT_EQ(UD_TM_data.current.source, UD_TM_SRC_NONE);
}

// The host clock follows GPS UTC after a fix only when "Kavex:SetSystemTime"
// and the system-time policy let it (2005-04-02 00:00:47 UTC = 1112400047 s,
// from python's calendar).
TEST_F(Rtc, HostClockIsSetFromGpsOnlyWhenAllowedAndFixed) {
    struct Case {
        const char* key;   // null: not in the configuration
        int policy;
        bool fix;
        std::vector<int64_t> sets;
    } cases[] = {
        {"1", 1, true, {1112400047}},
        {"0", 1, true, {}},
        {nullptr, 1, true, {}},   // policy as at program start, setting absent
        {"1", 0, true, {}},
        {"1", 1, false, {}},
    };
    for (const Case& c : cases) {
        SetUp();
        KSF_CfgOpen(0);
        // A null key leaves the setting absent, which is a different case from "0" but has to give
        // the same result.
        if (c.key)
            KSF_CfgSetString("Kavex:SetSystemTime", c.key);
        KRN_SystemTimeConfig(c.policy, 1);
        NavState.mode = c.fix ? NAV_MODE_FIX_VALID : 0;
        SetTime(1316, 518460500, 0.0, 1000);
        RO_update_write();
        // 518460.5 s is 60.5 s into Saturday GPS time; less the 13 s UTC offset that is
        // 00:00:47.5, and the expected value drops the half second. The comparison covers this
        // row's settings alone, so SetUp() has to leave the list empty.
        EXPECT_EQ(rmtest::g_wallSets, c.sets) << (c.key ? c.key : "-") << c.policy << c.fix;
        // The chip write is expected in every row: the key, policy and fix govern only the host
        // clock.
        EXPECT_EQ(Sent().size(), 1u);
        KSF_CfgClose();
    }
}

}  // namespace
