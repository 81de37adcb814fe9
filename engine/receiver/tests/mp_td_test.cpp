// Approximate time of week: candidate selection, the clusters of subframe
// times, quality, week changes (with the epoch difference guarded against a
// samples-per-millisecond of 0) and the tick count of both message forms;
// revert of a decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mp_qt.h"
#include "mp_td.h"
#include "nav_config.h"
#include "qbp_bus.h"
#include "rm_core.h"
#include "rm_xo.h"
#include "track_build.h"
#include "ud_tm.h"

namespace {

typedef std::vector<uint16_t> Msg;

struct Cand {
    uint32_t T;
    bool mark;
};

class TowApprox : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        CF_AL_init();
        RM_RF_data.ms_scale = 1.0;
        RM_RF_data.sub_per_ms = 16368;
        xo = RM_XO_DATA();
        UD_TM_Init();
        MP_init();
    }
    // A message whose channels transmit at the given times; the channel
    // entries as the monitor leaves them (quality value 64, synchronised
    // when marked).
    Msg Build(const std::vector<Cand>& c, int channels = 12, uint32_t epoch = 20000, uint32_t sub = 0) {
        CF_AL_data.channels = (uint16_t)channels;
        vr_gnss::TrackEpoch te;
        te.channels = channels;
        te.epoch_ms = epoch;
        te.epoch_sub = sub;
        te.ch.resize(c.size());
        for (size_t k = 0; k < c.size(); ++k) {
            te.ch[k].prn = (uint16_t)(k + 1);
            te.ch[k].code.S = 6000 * (c[k].T / 6000);
            te.ch[k].code.B = (uint16_t)((c[k].T % 6000) / 20);
            te.ch[k].code.M = (uint16_t)(c[k].T % 20);
        }
        Msg m = vr_gnss::BuildTrackMsg(te);
        for (int k = 0; k < 16; ++k) {
            uint16_t* e = &MP_QT_data[MP_QT_ENTRY(k)];
            const bool on = k < (int)c.size();
            e[0] = on ? (uint16_t)((k + 1) | (c[k].mark ? MP_QT_FLAG_SYNC : 0)) : 0;
            e[MP_QT_W_CN0] = on ? (64 << 8) | 40 : 0;
            qbp_put32(e, MP_QT_W_ERROR, on ? 0u : 0x18020u);
        }
        return m;
    }
};

TEST_F(TowApprox, Clusters) {
    struct Case {
        const char* what;
        std::vector<Cand> c;
        int n;
        uint32_t tow;
        uint16_t quality;
    } cases[] = {
        {"none", {}, 0, UD_TM_TOW_UNKNOWN, 0},
        {"one unmarked", {{1000, false}}, 1, 1075, 1},
        {"one marked", {{1000, true}}, 1, 1075, 5},
        {"cluster of two", {{1000, true}, {1010, true}, {5000, true}}, 3, 1083, 10},
        {"two windows", {{1000, true}, {1010, true}, {3000, true}, {3005, true}}, 4, UD_TM_TOW_UNKNOWN, 0},
        {"unmarked removed", {{1000, true}, {1010, false}, {1005, true}}, 2, 1079, 10},
        {"none marked: all kept", {{1000, false}, {1010, false}, {1019, false}}, 3, 4 * 252 + 79, 1},
        {"spread 21 ms", {{1000, true}, {1021, true}}, 2, UD_TM_TOW_UNKNOWN, 0},
        {"quality capped", {{1000, true}, {1001, true}, {1002, true}, {1003, true}}, 4, 4 * 250 + 79, 12},
        {"end of week", {{604799990, true}, {604799995, true}}, 2, 4 * 151199997 + 79 - 604800000, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UD_TM_Init();
        Msg m = Build(c.c);
        UD_TM_time s;
        uint16_t list[16];
        EXPECT_EQ(td_towCalcApproximate(m.data(), &s, list), c.n);
        EXPECT_EQ(s.tow_ms, c.tow);
        // A cluster search without a result leaves the time unknown.
        EXPECT_EQ(s.uncertainty, c.n >= 2 && c.tow == UD_TM_TOW_UNKNOWN ? UD_TM_UNC_UNKNOWN : 1000000u);
        EXPECT_EQ(s.source, UD_TM_SRC_TOW_APPROX);
        EXPECT_EQ(s.flags & 0x5, 0x5);
        EXPECT_EQ(s.tow_frac, 0.0);
        if (c.tow != UD_TM_TOW_UNKNOWN) {
            EXPECT_EQ(s.quality, c.quality);
        }
        // The list holds the candidates used, then zeros.
        for (int k = c.n; k < 16; ++k)
            EXPECT_EQ(list[k], 0);
    }
}

// Channels that are not candidates: errors, flags 0x800/0x400/0x200, no
// quality value, SBAS PRNs.
TEST_F(TowApprox, CandidateSelection) {
    struct Case {
        uint16_t flags_or, prn;
        uint32_t err;
        uint16_t cn0word;
        bool used;
    } cases[] = {
        {0, 5, 0, 0x4028, true},      {0x0800, 5, 0, 0x4028, false}, {0x0400, 5, 0, 0x4028, false},
        {0x0200, 5, 0, 0x4028, false}, {0x1000, 5, 0, 0x4028, true},  {0, 5, 0x00200000, 0x4028, false},
        {0, 5, 0, 0x0028, false},      {0, 130, 0, 0x4028, false},
    };
    for (const Case& c : cases) {
        Msg m = Build({{1000, false}, {1010, false}});
        uint16_t* e = &MP_QT_data[MP_QT_ENTRY(1)];
        e[0] = (uint16_t)(c.prn | c.flags_or);
        e[MP_QT_W_CN0] = c.cn0word;
        qbp_put32(e, MP_QT_W_ERROR, c.err);
        UD_TM_time s;
        uint16_t list[16];
        EXPECT_EQ(td_towCalcApproximate(m.data(), &s, list), c.used ? 2 : 1)
            << c.flags_or << " " << c.prn << " " << c.err << " " << c.cn0word;
    }
}

TEST_F(TowApprox, WeekChanges) {
    // One candidate at the end of the week: the next week's start.
    UD_TM_data.current.week = 1316;
    Msg m = Build({{604799950, true}});
    UD_TM_time s;
    uint16_t list[16];
    ASSERT_EQ(td_towCalcApproximate(m.data(), &s, list), 1);
    EXPECT_EQ(s.tow_ms, 25u);
    EXPECT_EQ(s.week, 1317);
    EXPECT_EQ(list[0], 1);
    EXPECT_EQ(list[1], 0);

    // A cluster after a saved time near the end of the week: the week goes
    // up when the saved time plus the elapsed epochs passes the week's end.
    struct Case {
        int32_t elapsed_ms;
        uint32_t sub;
        int16_t sub_per_ms;
        uint16_t week;
    } cases[] = {
        {1000, 0, 16368, 1317},
        {900, 0, 16368, 1316},
        {900, 16368 * 200, 16368, 1317},   // the ticks add 200 ms
        {900, 5, 0, 1316},                 // no samples-per-ms: ticks not counted
    };
    for (const Case& c : cases) {
        UD_TM_Init();
        RM_RF_data.sub_per_ms = c.sub_per_ms;
        UD_TM_data.current.week = 1316;
        UD_TM_data.current.tow_ms = 604799050;
        UD_TM_data.current.uncertainty = 100;
        UD_TM_data.current.source = UD_TM_SRC_FIX;
        UD_TM_data.current.epoch_ms = 10000;
        UD_TM_data.current.epoch_sub = 0;
        UD_TM_data.current.flags = UD_TM_FLAG_EPOCH_VALID;
        Msg w = Build({{100, true}, {110, true}}, 12, 10000u + (uint32_t)c.elapsed_ms, c.sub);
        ASSERT_EQ(td_towCalcApproximate(w.data(), &s, list), 2);
        EXPECT_EQ(s.tow_ms, 4u * 26 + 79);
        EXPECT_EQ(s.week, c.week) << c.elapsed_ms << " " << c.sub << " " << c.sub_per_ms;
        EXPECT_EQ(time_revert.epoch_ms, 10000 + c.elapsed_ms);
        EXPECT_EQ(time_revert.saved.tow_ms, 604799050u);
    }
}

// The tick count comes from the word after the channel records of either
// form, and the epoch from bytes 8-11.
TEST_F(TowApprox, EpochPairOfBothForms) {
    for (int channels : {12, 16}) {
        Msg m = Build({{1000, true}}, channels, 777, 4321);
        EXPECT_EQ(m.size(), channels == 12 ? 226u : 298u);
        EXPECT_EQ(qbp_get32(m.data(), channels == 12 ? 222 : 294), 4321u);
        UD_TM_time s;
        uint16_t list[16];
        td_towCalcApproximate(m.data(), &s, list);
        EXPECT_EQ(s.epoch_ms, 777);
        EXPECT_EQ(s.epoch_sub, 4321u);
    }
}

TEST_F(TowApprox, RevertToSavedTime) {
    UD_TM_data.current.week = 1316;
    UD_TM_data.current.tow_ms = 1000000;
    UD_TM_data.current.uncertainty = 100;
    UD_TM_data.current.source = UD_TM_SRC_FIX;
    UD_TM_data.current.epoch_ms = 19000;
    Msg m = Build({{5000, true}});
    MP_TD_TowCalc(m.data());
    EXPECT_EQ(time_revert.epoch_ms, 20000);
    EXPECT_EQ(MP_TD_Revert(19999), -1);
    EXPECT_EQ(MP_TD_Revert(20000), 0);
    MP_TD_clear();
    EXPECT_EQ(time_revert.epoch_ms, 0);
    EXPECT_EQ(time_revert.saved.tow_ms, 0u);
}

}  // namespace
