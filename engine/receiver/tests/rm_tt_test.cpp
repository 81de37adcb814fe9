// Time transfer: measurement-phase shift 0x0703, PPS timing 0x0708 and the
// PPS time message 0x0216 with packed UTC.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nav_config.h"
#include "qbp_bus.h"
#include "rm_core.h"
#include "rm_gc.h"
#include "rm_tt.h"
#include "rm_xo.h"
#include "tm_conv.h"
#include "ud_tm.h"
#include "vr_bus_recorder.h"

namespace {

constexpr uint16_t kRecPort = 21;
vrtest::BusRecorder g_rec;
using Msgs = std::vector<std::vector<uint16_t>>;

class TimeTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        vrtest::bus_record(&g_rec, kRecPort, {QBPMSG_GC_DELAY, QBPMSG_GC_PPS, QBPMSG_PPS_TIME});
        RM_GC_Init();
        RM_TT_init();
        memset(&xo, 0, sizeof xo);
        RM_RF_data.ms_scale = 1.0;
        RM_RF_data.sub_per_ms = 16;
        CF_AN_data = 0;
        UD_TM_Init();
        SetTime(1316, 518400000, 0.0);
    }
    // Current time: chip epoch 50000 ms at the given GPS time.
    static void SetTime(uint16_t week, uint32_t tow, double frac, uint32_t unc = 1000) {
        UD_TM_time& c = UD_TM_data.current;
        UD_TM_InitStruct(&c, UD_TM_SRC_FIX);
        c.week = week;
        c.tow_ms = tow;
        c.tow_frac = frac;
        c.epoch_ms = 50000;
        c.epoch_sub = 0;
        c.flags = UD_TM_FLAG_EPOCH_VALID;
        c.uncertainty = unc;
    }
    // The chip was given a PPS whose first edge is at chip epoch edge.
    static void Commanded(int32_t edge = 50000) {
        RM_TT_data.pps_sent = 1;
        RM_TT_data.pps_first_ms = edge;
    }
    static void Leap(int16_t now, int16_t future, uint16_t week, uint16_t day) {
        TM_internal_data.utc_offset = now;
        TM_internal_data.leap_now = now;
        TM_internal_data.leap_future = future;
        TM_internal_data.leap_week = (int16_t)(week & 0xFF);
        TM_internal_data.leap_day = (int16_t)day;
    }
    static Msgs Sent() { return vrtest::bus_drain(kRecPort); }
};

TEST_F(TimeTransfer, PhaseShiftAlignsTheEpochWithTheSecond) {
    struct Case {
        uint32_t tow;
        double frac;
        int16_t xo;
        int shift;   // 0: nothing sent
    } cases[] = {
        {518400000, 0.4, 0, 0},      // 0.4 ms after the second: truncated to 0
        {518400003, 0.6, 0, -3},
        {518400999, 0.2, 0, 1},      // 0.8 ms before the second
        {518400200, 0.0, 0, -30},    // 200 ms: clamped
        {518400700, 0.0, 0, 30},     // 300 ms before: clamped
        {518400010, 0.0, -15754, -9},  // clock offset of -10 ppm
    };
    for (const Case& c : cases) {
        SetUp();
        xo.offset = c.xo;
        SetTime(1316, c.tow, c.frac);
        RM_TT_setMeasPhase();
        EXPECT_TRUE(Sent().empty()) << "not armed";
        RM_TT_data.flags = RM_TT_PHASE_DUE | RM_TT_PPS_DUE;
        RM_TT_setMeasPhase();
        Msgs m = Sent();
        if (c.shift == 0) {
            EXPECT_TRUE(m.empty()) << c.tow;
        } else {
            ASSERT_EQ(m.size(), 1u) << c.tow;
            EXPECT_EQ(m[0], (std::vector<uint16_t>{0x0703, 3, 1, (uint16_t)(int16_t)c.shift})) << c.tow;
        }
        EXPECT_EQ(RM_TT_data.flags, RM_TT_PPS_DUE) << "phase flag cleared, PPS flag kept";
    }
}

TEST_F(TimeTransfer, PpsCommandForTheNextSecondOnceAccurate) {
    struct Case {
        uint32_t tow;
        double frac;
        int16_t xo;
        int16_t antenna_ns;
        uint32_t unc;
        bool sent;
        int32_t edge;
        int16_t sub;
        uint16_t period_ms, period_sub;
    } cases[] = {
        {518400250, 0.5, 0, 0, 49999, true, 50000 + 749, 8, 1000, 0},
        {518400250, 0.5, 0, 0, 50000, false, 0, 0, 0, 0},          // 500 us or worse: waits
        {518400999, 0.99, 0, 0, 10, true, 50000, 0, 1000, 0},      // 0.01 ms to go: sub 0.16 -> 0
        {518400999, 0.02, 0, 0, 10, true, 50000 + 1, 0, 1000, 0},  // 0.98 ms: sub rounds up to N
        {518400000, 0.0, 0, 500, 10, true, 50000 + 1000, 0, 1000, 0},
        // Clock offset of 10 ppm: 999.99 chip ms per GPS second.
        {518400500, 0.0, 15754, 0, 10, true, 50000 + 500, 0, 999, 15},
    };
    for (const Case& c : cases) {
        SetUp();
        xo.offset = c.xo;
        CF_AN_data = c.antenna_ns;
        SetTime(1316, c.tow, c.frac, c.unc);
        RM_TT_data.flags = RM_TT_PPS_DUE;
        RM_TT_setPPS();
        Msgs m = Sent();
        if (!c.sent) {
            EXPECT_TRUE(m.empty());
            EXPECT_EQ(RM_TT_data.flags, RM_TT_PPS_DUE) << "kept for the next fix";
            continue;
        }
        ASSERT_EQ(m.size(), 1u) << c.tow;
        ASSERT_EQ(m[0].size(), 8u);
        EXPECT_EQ((int16_t)m[0][3], c.sub) << c.tow;
        EXPECT_EQ(qbp_get_i32(m[0].data(), 4), c.edge) << c.tow;
        EXPECT_EQ(m[0][6], c.period_ms) << c.tow;
        EXPECT_EQ(m[0][7], c.period_sub) << c.tow;
        EXPECT_EQ(RM_TT_data.pps_epoch_ms, c.edge);
        EXPECT_EQ(RM_TT_data.flags, 0);
    }
}

// Without counts per millisecond (no hardware data yet, or a count that is
// not positive) no sub-millisecond edge can be given: the PPS command waits
// for a later fix instead of going out 1 ms late with sub-count 0. Once the
// count is known the same fix time gives the edge of the table above.
TEST_F(TimeTransfer, PpsCommandWaitsForTheCountsPerMillisecond) {
    for (int16_t n : {(int16_t)0, (int16_t)-16, (int16_t)-32768}) {
        SetUp();
        RM_RF_data.sub_per_ms = n;
        SetTime(1316, 518400250, 0.5, 10);
        RM_TT_data.flags = RM_TT_PPS_DUE;
        RM_TT_setPPS();
        EXPECT_TRUE(Sent().empty()) << n;
        EXPECT_EQ(RM_TT_data.flags, RM_TT_PPS_DUE) << n;
        EXPECT_EQ(RM_TT_data.pps_epoch_ms, 0) << n;
        RM_RF_data.sub_per_ms = 16;
        RM_TT_setPPS();
        Msgs m = Sent();
        ASSERT_EQ(m.size(), 1u) << n;
        EXPECT_EQ(qbp_get_i32(m[0].data(), 4), 50000 + 749) << n;
        EXPECT_EQ((int16_t)m[0][3], 8) << n;
        EXPECT_EQ(RM_TT_data.flags, 0) << n;
    }
}

// Expected UTC seconds from python's datetime and the leap-second list
// (GPS - UTC 13 s in 2005, 15 s in 2010, a second inserted at the end of
// 2005-12-31).
TEST_F(TimeTransfer, AcknowledgedPulseIsPublishedAsItsUtcSecond) {
    struct Case {
        uint16_t week;
        uint32_t tow;      // GPS time of the acknowledged epoch
        int16_t ls, lsf;
        uint16_t date, time, ms;
    } cases[] = {
        {1316, 563428400, 13, 13, 0x0A82, 0x031E, 15000},   // 2005-04-02 12:30:15.4
        {1317, 12600, 13, 13, 0x0A83, 0x0000, 0},           // 23:59:59.6 -> next day 00:00:00
        {1590, 460877499, 15, 15, 0x14E2, 0x0201, 2000},    // 2010-07-02 08:01:02.499
        {1591, 14500, 15, 15, 0x14E4, 0x0000, 0},           // 2010-07-03 23:59:59.5 -> 07-04
        {1356, 11600, 13, 14, 0x0B9F, 0x05FB, 59000},       // 2005-12-31 23:59:58.6
        {1356, 12600, 13, 14, 0x0B9F, 0x05FB, 60000},       // 23:59:59.6 -> the inserted second
        {1356, 13600, 13, 14, 0x0C21, 0x0000, 0},           // 23:59:60.6 -> 2006-01-01
        {1315, 604799600, 13, 13, 0x0A7A, 0x05FB, 47000},   // +0.5 s crosses the GPS week
    };
    for (const Case& c : cases) {
        SetUp();
        SetTime(c.week, c.tow, 0.0);
        Leap(c.ls, c.lsf, 1355, 7);
        Commanded();
        uint16_t ack[6] = {0x070D, 0x0200, 3, 0, 0, 0};
        qbp_put32(ack, 4, 50000);
        RM_TT_handlePPS_ack(ack);
        Msgs m = Sent();
        ASSERT_EQ(m.size(), 1u) << c.tow;
        EXPECT_EQ(m[0], (std::vector<uint16_t>{0x0216, 3, 3, c.date, c.time, c.ms})) << c.week << " " << c.tow;
    }
}

TEST_F(TimeTransfer, AcknowledgementAtALaterEpochAndWithoutTime) {
    SetTime(1316, 563428000, 0.0);
    Leap(13, 13, 1355, 7);
    Commanded();
    uint16_t ack[6] = {0x070D, 0x0200, 3, 0, 0, 0};
    qbp_put32(ack, 4, 50000 + 1400);   // 12:30:15.0 + 1.4 s
    RM_TT_handlePPS_ack(ack);
    Msgs m = Sent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0][4], 0x031E);
    EXPECT_EQ(m[0][5], 16000);   // 12:30:16.4 + 0.5 -> 12:30:16

    UD_TM_Init();   // no time at all: nothing is published
    RM_TT_handlePPS_ack(ack);
    EXPECT_TRUE(Sent().empty());
    uint16_t shortAck[3] = {0x070D, 0x0200, 0};
    RM_TT_handlePPS_ack(shortAck);
    EXPECT_TRUE(Sent().empty());
}

// Only pulses the engine commanded are published: none before the first
// PPS command, none before its edge; the edge and every later pulse are.
TEST_F(TimeTransfer, OnlyCommandedPulsesArePublished) {
    Leap(13, 13, 1355, 7);
    struct Case {
        bool command;
        uint32_t pulse;
        size_t published;
    } cases[] = {
        {false, 51000, 0}, {true, 50000, 0}, {true, 50999, 0}, {true, 51000, 1}, {true, 56000, 1},
    };
    for (const Case& c : cases) {
        SetUp();
        Leap(13, 13, 1355, 7);
        if (c.command) {
            RM_TT_data.flags |= RM_TT_PPS_DUE;
            RM_TT_setPPS();   // at 518400.000 s: the edge is the next second, chip epoch 51000
            ASSERT_EQ(RM_TT_data.pps_epoch_ms, 51000);
        }
        uint16_t ack[6] = {0x070D, 0x0200, 3, 0, 0, 0};
        qbp_put32(ack, 4, c.pulse);
        RM_TT_handlePPS_ack(ack);
        size_t n = 0;
        for (const auto& m : Sent())
            n += m[0] == QBPMSG_PPS_TIME ? 1 : 0;
        EXPECT_EQ(n, c.published) << c.command << " " << c.pulse;
        // A second command does not move the first edge.
        RM_TT_data.flags |= RM_TT_PPS_DUE;
        SetTime(1316, 518405000, 0.0);
        RM_TT_setPPS();
        if (c.command) {
            EXPECT_EQ(RM_TT_data.pps_first_ms, 51000);
        }
    }
}

}  // namespace
