// Pseudorange stage tables: channel timing, the common millisecond offset,
// bit-synchronisation error removal, the start-up millisecond check, the
// method selection, and method B without candidates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_state.h"
#include "qbp_bus.h"
#include "rm_core.h"
#include "track_build.h"
#include "ud_tm.h"
#include "ud_up.h"

namespace {

typedef std::vector<uint16_t> Msg;
const double kMs = 299792.458;

uint16_t* Entry(int k) { return &MP_QT_data[MP_QT_ENTRY(k)]; }

class PrStage : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        CF_AL_init();
        CF_AL_data.channels = 12;
        MP_channelCountDetected = 1;
        UD_TM_Init();
        NAV_resetState(&NavState);
        MP_init();
        for (int k = 0; k < 16; ++k) {
            Entry(k)[0] = (uint16_t)(k + 1);
            qbp_put32(Entry(k), MP_QT_W_ERROR, 0);
            Entry(k)[MP_QT_W_AGE] = 5;
        }
    }
    // Channels 0..n-1 usable with the given values; the rest unusable.
    void Channels(const std::vector<double>& pr, const std::vector<double>& range) {
        for (int k = 0; k < 16; ++k) {
            const bool on = k < (int)pr.size();
            qbp_put32(Entry(k), MP_QT_W_ERROR, on ? 0u : 0x18020u);
            MP_PR_data.pseudorange[k] = on ? pr[k] : 0.0;
            MP_PR_data.range[k] = on ? range[k] : 0.0;
        }
    }
};

TEST_F(PrStage, CommonMillisecondOffset) {
    struct Case {
        std::vector<int32_t> e;
        int rc;
        int32_t offset;
    } cases[] = {
        {{1, 1, -1}, 0, 1},  {{1, -1}, -1, 0},   {{0, 1, 2}, -1, 0}, {{0, 0, 3}, 0, 0},
        {{}, -1, 0},         {{2}, 0, 2},        {{0}, 0, 0},        {{-3, 0, -3, 0, -3}, 0, -3},
    };
    for (const Case& c : cases) {
        int32_t e[16] = {0};
        uint16_t mask = 0;
        for (size_t k = 0; k < c.e.size(); ++k) {
            e[k] = c.e[k];
            mask |= (uint16_t)(1u << k);
        }
        int32_t r = 99;
        EXPECT_EQ(MP_PR_CalculateTimeOffset(e, mask, &r), c.rc) << ::testing::PrintToString(c.e);
        if (c.rc == 0) {
            EXPECT_EQ(r, c.offset);
        }
    }
    // Channels outside the mask or unusable do not vote.
    int32_t e[16] = {5, 5, 1};
    qbp_put32(Entry(1), MP_QT_W_ERROR, 0x40);
    int32_t r = 0;
    EXPECT_EQ(MP_PR_CalculateTimeOffset(e, 0x7, &r), -1);
}

TEST_F(PrStage, BitSyncErrorRemoval) {
    struct Case {
        int32_t e, limit;
        bool flagged;
        double pr_change;
        uint16_t bits;
    } cases[] = {
        {11, 10, true, 0.0, 11},     {9, 10, false, -9 * kMs, 9}, {-10, 10, false, 10 * kMs, 10},
        {20, 100, false, -20 * kMs, 15}, {-101, 100, true, 0.0, 15}, {0, 10, false, 0.0, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        int32_t e[16] = {c.e};
        MP_PR_data.pseudorange[0] = 2.0e7;
        MP_PR_RemoveBitSyncError(e, 1, c.limit);
        EXPECT_EQ((MP_QT_error(0) & 0x4200000u) == 0x4200000u, c.flagged) << c.e;
        EXPECT_NEAR(MP_PR_data.pseudorange[0] - 2.0e7, c.pr_change, 1e-6) << c.e;
        EXPECT_EQ((Entry(0)[MP_QT_W_AGE] >> 8) & 0xF, c.bits) << c.e;
        EXPECT_EQ(Entry(0)[MP_QT_W_AGE] & 0xFF, 5);
    }
}

// Residuals (range - pseudorange) in metres; expected millisecond
// corrections per channel.
TEST_F(PrStage, StartupMillisecondCheck) {
    const double M = kMs;
    struct Case {
        std::vector<double> r;
        std::vector<int> k;
    } cases[] = {
        {{0, 0, 300000, 0}, {0, 0, 1, 0}},
        {{0, 0, 300000}, {0, 0, 0}},                                  // fewer than 4
        {{0, 0, M, -M}, {0, 0, 0, 0}},                                // two need 6 channels
        {{0, 0, M, -M, 0, 0}, {0, 0, 1, -1, 0, 0}},
        {{0, 0, M, -M, 2 * M, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},          // three need 8
        {{0, 0, M, -M, 2 * M, 0, 0, 0}, {0, 0, 1, -1, 2, 0, 0, 0}},
        {{0, 0, M, -M, M, -M, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},       // four: none
        {{0, 0, 10 * M, 0}, {0, 0, 0, 0}},                            // ten ms not corrected
        {{100, 120, 90 + 0.4 * M, 80}, {0, 0, 0, 0}},                 // below half a millisecond
    };
    for (const Case& c : cases) {
        std::vector<double> pr, range;
        for (double r : c.r) {
            pr.push_back(2.2e7);
            range.push_back(2.2e7 + r);
        }
        Channels(pr, range);
        MP_PR_CheckMsErrorsInStartup();
        for (size_t k = 0; k < c.r.size(); ++k)
            EXPECT_NEAR(MP_PR_data.pseudorange[k] - 2.2e7, c.k[k] * M, 1e-6)
                << ::testing::PrintToString(c.r) << " channel " << k;
    }
}

// Transmit time, week and transit of a channel against the current time.
TEST_F(PrStage, ChannelTiming) {
    struct Case {
        uint32_t cur_tow;
        double cur_sub;
        uint32_t S;
        uint16_t B, M, W, F, flags;
        int rc;
        bool no_pr;
        uint16_t week;
        double T, cp, transit;
    } cases[] = {
        // ordinary reception 70.5 ms after transmission
        {518400070, 0.5, 518394000, 300 - 1, 0, 0, 0, 0, 0, false, 1316, 518399980, 0.0, 90.5},
        {518400070, 0.5, 518394000, 299, 0, 511, 32768, 0, 0, false, 1316, 518399980, 0.5, 90.0},
        // code phase just above 1 ms; no code phase at 1024 chips
        {518400070, 0.0, 518394000, 299, 0, 1023, 65535, 0, 0, false, 1316, 518399980,
         (1023 + 65535 / 65536.0) / 1023, 90.0 - (1023 + 65535 / 65536.0) / 1023},
        {518400070, 0.0, 518394000, 299, 0, 1024, 0, 0, -1, true, 0, 0, 0, 0},
        // reception early in the week, transmission at its end: previous week
        {100, 0.25, 604794000, 297, 10, 0, 0, 0, 0, false, 1315, 604799950, 0.0, 150.25},
        // reception late in the week, transmission in the next one: the
        // transit is negative (the current time is a second behind)
        {604799000, 0.0, 0, 2, 10, 0, 0, 0, 0, false, 1317, 50, 0.0, -1050.0},
        // field limits
        {518400070, 0.0, 604794001, 0, 0, 0, 0, 0, -1, true, 0, 0, 0, 0},
        {518400070, 0.0, 518394000, 300, 0, 0, 0, 0, -1, true, 0, 0, 0, 0},
        {518400070, 0.0, 518394000, 0, 20, 0, 0, 0, -1, true, 0, 0, 0, 0},
        // no own time of week: code phase only
        {518400070, 0.0, 518394000, 0, 0, 100, 0, 0x1000, -1, false, 0, 0, 100 / 1023.0, 0},
        {518400070, 0.0, 518394000, 0, 0, 100, 0, 0x0400, -1, false, 0, 0, 100 / 1023.0, 0},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(row++);
        UD_TM_data.current.week = 1316;
        UD_TM_data.current.tow_ms = c.cur_tow;
        UD_TM_data.current.tow_frac = c.cur_sub;
        vr_gnss::TrackEpoch te;
        te.epoch_ms = 1000;
        te.ch.resize(1);
        te.ch[0].prn = 3;
        te.ch[0].code.S = c.S;
        te.ch[0].code.B = c.B;
        te.ch[0].code.M = c.M;
        te.ch[0].code.W = c.W;
        te.ch[0].code.F = c.F;
        Msg m = vr_gnss::BuildTrackMsg(te);
        Entry(0)[0] = (uint16_t)(3 | c.flags);
        qbp_put32(Entry(0), MP_QT_W_ERROR, 0);
        uint16_t week = 0;
        double T = 0, cp = 0, transit = 0;
        EXPECT_EQ(MP_PR_CalculateChannelTiming(m.data(), 0, &week, &T, &cp, &transit), c.rc);
        EXPECT_EQ((MP_QT_error(0) & 0x200000u) != 0, c.no_pr);
        if (c.no_pr)
            continue;
        EXPECT_NEAR(cp, c.cp, 1e-12);
        if (c.rc != 0)
            continue;
        EXPECT_EQ(week, c.week);
        EXPECT_EQ(T, c.T);
        EXPECT_NEAR(transit, c.transit, 1e-9);
    }
}

TEST_F(PrStage, MethodSelection) {
    struct Case {
        double pos_unc;
        uint32_t time_unc;
        uint16_t source, fix_count, mode;
        uint16_t want;
    } cases[] = {
        {200000, 1000000, 2, 1, 0x8005, 0},   // position too uncertain: A
        {100, 10000, 2, 1, 0x8005, 0},        // combined uncertainty below 0.5 ms: A
        {100, 1000000, 2, 0, 0x8005, 0},      // no channel counted, no fix yet: A
        {100, 1000000, 2, 1, 0x8005, 1},      // approximate time after a fix: B
        {100, 1000000, 4, 0, 0x8005, 1},      // real-time clock: B
        {100, 1000000, 13, 0, 0x0010, 1},     // none synchronised: B
        {100, 1000000, 6, 0, 0x0010, 0},
    };
    for (const Case& c : cases) {
        MP_PR_data.pos_unc = c.pos_unc;
        MP_PR_data.comb_unc = c.time_unc / 100000.0 + c.pos_unc * 1000.0 / 299792458.0;
        UD_TM_data.current.source = c.source;
        NavState.fix_count = c.fix_count;
        NavState.mode = c.mode;
        EXPECT_EQ(MP_PR_SelectPRCalculationMethod(), c.want)
            << c.pos_unc << " " << c.time_unc << " " << c.source << " " << c.fix_count;
    }
}

// Method B without any channel that has a satellite position changes
// neither the time nor the pseudoranges.
TEST_F(PrStage, MethodBWithoutCandidates) {
    UD_TM_data.current.week = 1316;
    UD_TM_data.current.tow_ms = 518400000;
    UD_TM_data.current.tow_frac = 0.25;
    UD_TM_data.current.uncertainty = 1000000;
    UD_TM_data.current.source = UD_TM_SRC_TOW_APPROX;
    UD_TM_data.current.epoch_ms = 1000;
    UD_UP_data.x = 6378137.0;
    UD_UP_data.uncertainty = 100.0;
    NavState.fix_count = 1;
    vr_gnss::TrackEpoch te;
    te.epoch_ms = 1000;
    te.ch.resize(3);
    for (int k = 0; k < 3; ++k) {
        te.ch[k].prn = (uint16_t)(k + 1);
        te.ch[k].code = vr_gnss::EncodeTransmitTime(518400000, 0.0, 2.1e7 + k * 1e6);
    }
    Msg m = vr_gnss::BuildTrackMsg(te);
    for (int k = 0; k < 16; ++k) {
        qbp_put32(Entry(k), MP_QT_W_ERROR, k < 3 ? 0u : 0x18020u);
        MP_PR_data.pseudorange[k] = 7.0;
    }
    const UD_TM_time before = UD_TM_data.current;
    MP_PR_calculatePseudorange(m.data());
    EXPECT_EQ(MP_PR_data.method, 1);
    EXPECT_EQ(UD_TM_data.current.tow_ms, before.tow_ms);
    EXPECT_EQ(UD_TM_data.current.tow_frac, before.tow_frac);
    EXPECT_EQ(UD_TM_data.current.source, before.source);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(MP_PR_data.pseudorange[k], 7.0);
        EXPECT_EQ(MP_QT_error((uint16_t)k) & 0x18800u, 0x18800u);
        EXPECT_EQ(Entry(k)[MP_QT_W_AGE] & 0x2000, 0);
    }
}

}  // namespace
