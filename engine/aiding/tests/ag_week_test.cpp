// The week of an assistance time next to a known true week, with the chip's
// subframes of the 2010-07-01 sky relabelled to that week: the week form of
// a time command 0x0214 carries the whole week, so one outside 1024 to 4095
// (its low ten bits too, 0xFFFF too) is refused as the time keeping refuses
// any such week; the 10-bit week of an assistance time 0x0302 is made full
// near the known week. Every move of a known week is said in one trace line,
// and the 10-bit week that the frames of two satellites agree on moves a
// wrong week back, the stored records with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ag_data.h"
#include "agps_proto.h"
#include "krn_clock.h"
#include "krn_time.h"
#include "krn_trace.h"
#include "nav_config.h"
#include "qbp_bus.h"
#include "qposlib.h"
#include "rm_core.h"
#include "rm_nv.h"
#include "rm_rtc.h"
#include "sdb_core.h"
#include "sdb_ephe.h"
#include "sdb_restore.h"
#include "sdb_svconfig.h"
#include "station_setup.h"
#include "ud_tm.h"
#include "week_clock.h"

namespace {

using vr_gnss::NavEphParams;
using Msg = std::vector<uint16_t>;

const uint32_t kFrame0 = 345600;   // the day's first toe, s of week

using namespace week_clock;

// What gave the engine the true week before the assistance time.
enum Source { kHostClock, kChipClock, kStoredFix };
const char* SourceName(Source s) {
    return s == kHostClock ? "host clock" : s == kChipClock ? "chip clock" : "stored fix";
}

std::string RefusedLine(uint16_t week) {
    return "WARNING: UD_TM_SetTime: time of source 5 refused: week " + std::to_string(week) +
           " is outside weeks 1024 to 4095\n";
}

std::string MoveLine(const char* who, uint16_t before, uint16_t after, uint16_t source) {
    return std::string("WARNING: ") + who + ": week " + std::to_string(before) + " moved to week " +
           std::to_string(after) + " by a time of source " + std::to_string(source) + "\n";
}

class AgWeek : public ::testing::Test {
  protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        CF_AL_init();
        CF_DY_init();
        KRN_TraceSetSink(TraceSink);
        KRN_SystemTimeReset();
        KRN_ClockSetSystemOps(&kHostOps);
        memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
        AGPS_activate();
        EXT_AG_interface.AG_clearExtraConf();
        EXT_AG_interface.AG_AQ_init(0);
    }
    void TearDown() override {
        KRN_TraceSetSink(nullptr);
        KRN_ClockSetSystemOps(nullptr);
        KRN_SystemTimeReset();
        memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
        QBP_InitQbpLibrary();
    }

    // An engine with no time, no stored state and an empty database; the
    // sky's first eight satellites broadcast the 10-bit week of `true_week`.
    void StartRow(uint16_t true_week) {
        vr_gnss::ResetIntakeDatabase(0x0F0C);
        SDB_DB_init();
        // Chip milliseconds are GPS milliseconds; 16368 counts each.
        RM_RF_data.ms_scale = 1.0;
        RM_RF_data.sub_per_ms = 16368;
        UD_TM_Init();
        RM_NV_init();
        static std::vector<NavEphParams> sky;
        if (sky.empty())
            for (const auto& e :
                 vr_gnss::HealthyEphemerides(std::string(VR_SHARED_DIR) + "/data/gnss/brdc1820.10n", kFrame0))
                sky.push_back(vr_gnss::ParamsFromRinex(e));
        ASSERT_GE(sky.size(), 8u);
        eph_.assign(sky.begin(), sky.begin() + 8);
        for (NavEphParams& p : eph_)
            p.week10 = true_week & 1023;
        epoch_ = 2000000;
        g_trace.clear();
    }

    // The host's clock at the navigation start.
    void HostClock(uint16_t week, uint32_t tow_s) {
        RM_NV_data.nvram[RM_NV_NVRAM_VALIDITY_WORD] |= RM_NV_VALID_HOST_TIME;
        g_hostUnix = UnixOf(week, tow_s);
        UD_TM_Start();
    }

    // The chip's clock read 0x070B with the host-time flag, written and read
    // at this epoch, kept to `unc` (10 ns).
    void ChipClock(uint16_t week, uint32_t tow_s, uint32_t unc) {
        Msg m(RM_RO_READ_WORDS, 0);
        QBP_InitQbpMsg(m.data(), RM_RO_READ_WORDS, QBPMSG_RTC_READ, 0);
        m[RM_RO_RD_W_STATUS] = RM_RO_ST_HOST_TIME;
        qbp_put32(m.data(), RM_RO_RD_W_EPOCH_MS, (uint32_t)epoch_);
        m[RM_RO_RD_W_READ_SUB] = m[RM_RO_RD_W_WRITE_SUB] = 16368;
        qbp_put32(m.data(), RM_RO_RD_W_PAIR_A, (uint32_t)epoch_);
        qbp_put32(m.data(), RM_RO_RD_W_PAIR_B, (uint32_t)epoch_);
        qbp_put32(m.data(), RM_RO_RD_W_UNC_BASE, unc);
        qbp_put32(m.data(), RM_RO_RD_W_TOW, tow_s * 1000u);
        m[RM_RO_RD_W_WEEK] = week;
        RM_RO_init();
        RM_RO_process_rtc_read(m.data());
    }

    // What the last run stored: its last good fix (NVRAM copy 0x0701,
    // validated as at the start) and the configuration code table of that
    // week.
    void StoredFix(uint16_t week, uint32_t tow_s) {
        Msg n(RM_NV_NVRAM_WORDS, 0);
        QBP_InitQbpMsg(n.data(), RM_NV_NVRAM_WORDS, QBPMSG_NV_DATA, 0);
        n[QBP_W_FLAGS] |= QBP_FLAG_FROM_CHIP;
        n[RM_NV_NV_W_WEEK] = week;
        qbp_put32(n.data(), RM_NV_NV_W_TOW, tow_s * 1000u);
        n[RM_NV_NVRAM_VALIDITY_WORD] = RM_NV_VALID_TIME;
        RM_processNvdataLgf(n.data());
        RM_processConfigDynamics();
        ASSERT_EQ(RM_NV_getLgfWeek(), week);
        Msg echo(SDB_SVCODE_MSG_WORDS, 0);
        QBP_InitQbpMsg(echo.data(), SDB_SVCODE_MSG_WORDS, QBPMSG_SDB_SVCODE_DATA, 7);
        echo[3] = 25;
        echo[6] = week;
        qbp_put32(echo.data(), 8, tow_s);
        for (int prn = 1; prn <= 32; prn++) {
            uint16_t* e = &echo[10 * prn];
            e[0] = 1;
            e[1] = week;
            qbp_put32(e, 2, tow_s);
            QPOSLIB_DBL_dbl2qbp(e + 4, 0.0);
            QPOSLIB_DBL_dbl2qbp(e + 7, 0.0);
        }
        ASSERT_EQ(SDB_PutSvcode(echo.data()), 0);
    }

    // A time command 0x0214 in week form, as the `$PQLM` decoder builds it.
    static void AssistTimeWeekForm(uint16_t week, uint32_t tow_ms) {
        Msg m(10, 0);
        QBP_InitQbpMsg(m.data(), 10, QBPMSG_DATA_TIME_ASSIST, QBP_PORT_NMEA);
        m[3] = 0;
        qbp_put32(m.data(), 4, tow_ms);
        m[6] = week;
        EXT_AG_interface.AG_processAssistTime(m.data());
    }

    // An assistance time 0x0302 with week and time of week, uncertainty
    // default (0.2 s), through the navigation task's two entries.
    static int16_t AssistTimeMessage(uint16_t week, uint32_t tow_ms) {
        Msg m(AGPS_W_TIME, 0);
        QBP_InitQbpMsg(m.data(), AGPS_W_TIME, QBPMSG_PROTO_AGPS_IN, QBP_PORT_HOST);
        m[3] = AGPS_IN_TIME;
        m[4] = 0x0006;
        m[5] = week;
        qbp_put32(m.data(), 8, tow_ms);
        AG_MSG_STATUS st;
        EXT_AG_interface.AG_receiveMessage(m.data(), &st);
        EXT_AG_interface.AG_processMessage(&st);
        return st.result;
    }

    // The time of week decoded from the measurements at this epoch, with
    // the week of the current time as the decoding carries it.
    void DecodedTow(uint32_t tow_s) {
        vr_gnss::OfferTime(UD_TM_SRC_TOW_PRECISE, UD_TM_data.current.week, tow_s * 1000u, epoch_);
    }

    // One frame (subframes 1-3) of the first `sats` satellites (all by
    // default) from `frame_s`.
    void FeedFrames(uint32_t frame_s, size_t sats = 8) {
        for (size_t k = 0; k < sats && k < eph_.size(); ++k) {
            int32_t epoch = epoch_;
            vr_gnss::FeedChipFrame(eph_[k], frame_s, &epoch);
        }
        epoch_ += 30000;
    }

    // The true week `t` given by a source at kFrame0.
    void GiveTrueWeek(Source src, uint16_t t) {
        if (src == kHostClock)
            HostClock(t, kFrame0);
        else if (src == kChipClock)
            ChipClock(t, kFrame0, 100000000);
        else
            StoredFix(t, kFrame0 - 3600);
    }

    // Weeks of toe of the complete records, one per satellite fed.
    std::vector<uint16_t> RecordWeeks() {
        std::vector<uint16_t> weeks;
        for (const NavEphParams& p : eph_)
            for (const auto& r : Ec)
                if (r.w[SDB_EW_PRN] == p.prn && sdb_ephe_IsComplete(&r) && (r.w[SDB_EW_IOD] & 0xFF) == p.iode)
                    weeks.push_back(r.w[SDB_EW_WEEK_TOE]);
        return weeks;
    }

    std::vector<NavEphParams> eph_;
    int32_t epoch_ = 0;
};

// A time command in week form whose week is 0, 1, 1023 or the true week's
// low ten bits (1316 & 1023 = 292, 2100 & 1023 = 52, 2300 & 1023 = 252),
// or above the bound (4096, and 0xFFFF, which is no unknown week here),
// after the host clock, a chip clock (kept to 1 s, worse than the command's
// 0.2 s) or the stored fix gave the true week (the stored fix as the
// reference of the first frames: its time carries no uncertainty and sets
// none): word 6 is the whole week, so each is a week outside 1024 to 4095
// and is refused with the time keeping's one trace line; the engine's week
// is the true one at every step of the next 300 s of frames and every
// ephemeris record carries it.
TEST_F(AgWeek, WeekFormOutsideTheBoundNeverReplacesTheTrueWeek) {
    int rows = 0;
    for (uint16_t t : {1316, 2100, 2300})
        for (Source src : {kHostClock, kChipClock, kStoredFix})
            for (uint16_t w : {(uint16_t)0, (uint16_t)1, (uint16_t)1023, (uint16_t)(t & 1023), (uint16_t)4096,
                               (uint16_t)65535}) {
                SCOPED_TRACE(std::to_string(t) + ", " + SourceName(src) + ", command week " + std::to_string(w));
                StartRow(t);
                GiveTrueWeek(src, t);
                // The clocks give the engine's week; the stored fix only
                // its reference: the first frames give the week.
                const uint16_t before = src == kStoredFix ? UD_TM_WEEK_UNKNOWN : t;
                ASSERT_EQ(UD_TM_data.current.week, before);
                g_trace.clear();
                AssistTimeWeekForm(w, kFrame0 * 1000u);
                EXPECT_EQ(UD_TM_data.current.week, before);
                EXPECT_EQ(g_trace, RefusedLine(w));
                std::vector<uint16_t> held;
                DecodedTow(kFrame0);
                for (uint32_t f = kFrame0; f <= kFrame0 + 300; f += 30) {
                    FeedFrames(f);
                    held.push_back(UD_TM_data.current.week);
                }
                EXPECT_EQ(held, std::vector<uint16_t>(held.size(), t)) << "the engine's week frame by frame";
                EXPECT_EQ(RecordWeeks(), std::vector<uint16_t>(eph_.size(), t));
                EXPECT_EQ(g_trace, RefusedLine(w)) << "no other line";
                ++rows;
            }
    EXPECT_EQ(rows, 3 * 3 * 6);
}

// The 10-bit week of an assistance time 0x0302 is made full near the known
// week (the host clock's, 10 s, or a chip clock's kept to 1 ms): every move
// of the known week, in the same 1024-week cycle or into another, is said in
// one trace line, the week before, the week after and the source; the true
// week (ten bits or whole) is taken at once and says nothing; a time the
// better known time keeps out moves nothing and says nothing; a week that is
// outside the bound once full (the nearest before 1024, whole weeks from 4096
// on, 0xFFFF) is refused with one line; without a known week nothing is
// moved.
TEST_F(AgWeek, TenBitWeekMovesAKnownWeekOnlyWithOneTraceLine) {
    struct Case {
        const char* what;
        uint16_t known;   // 0: no known time
        bool precise;     // the known time is a chip clock kept to 1 ms
        uint16_t week;    // the message's week word
        int16_t result;
        uint16_t want;
        bool refused;     // the week is refused with its line
    } cases[] = {
        {"its own low ten bits", 2100, false, 52, 0, 2100, false},
        {"its whole week", 2100, false, 2100, 0, 2100, false},
        {"start of its cycle", 2100, false, 0, 0, 2048, false},
        {"the cycle's second week", 2100, false, 1, 0, 2049, false},
        {"511 weeks on, same cycle", 2100, false, 563, 0, 2611, false},
        {"512 weeks back, the cycle before", 2100, false, 564, 0, 1588, false},
        {"the last week of the cycle before", 2100, false, 1023, 0, 2047, false},
        {"week 1316: 1024", 1316, false, 0, 0, 1024, false},
        {"week 1316: 511 weeks on", 1316, false, 803, 0, 1827, false},
        {"week 1316: nearest is 1023, before the bound", 1316, false, 1023, -1, 1316, true},
        {"week 2047: the next week is the next cycle", 2047, false, 0, 0, 2048, false},
        {"week 2048: the week before is the cycle before", 2048, false, 1023, 0, 2047, false},
        {"week 2300: 511 weeks on", 2300, false, 763, 0, 2811, false},
        {"week 2300: 512 weeks back", 2300, false, 764, 0, 1788, false},
        {"a better time kept: nothing moved", 2100, true, 1023, 0, 2100, false},
        {"a whole week of another cycle", 2100, false, 4000, 0, 4000, false},
        {"a whole week of another cycle, before", 2100, false, 1500, 0, 1500, false},
        {"whole week 4096, after the bound", 2100, false, 4096, -1, 2100, true},
        {"whole week 65534", 2100, false, 65534, -1, 2100, true},
        {"week 65535", 2100, false, 65535, -1, 2100, true},
        {"no known week: the fixed cycle", 0, false, 52, 0, 2100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartRow(c.known != 0 ? c.known : 2100);
        if (c.known != 0 && c.precise)
            ChipClock(c.known, kFrame0, 100000);
        else if (c.known != 0)
            HostClock(c.known, kFrame0);
        ASSERT_EQ(UD_TM_data.current.week, c.known != 0 ? c.known : UD_TM_WEEK_UNKNOWN);
        g_trace.clear();
        EXPECT_EQ(AssistTimeMessage(c.week, kFrame0 * 1000u + 500u), c.result);
        EXPECT_EQ(UD_TM_data.current.week, c.want);
        std::string said;
        if (c.refused)
            said = RefusedLine(c.week >= 1024 ? c.week : (uint16_t)(c.known - (c.known & 1023) - 1024 + c.week));
        else if (c.known != 0 && c.want != c.known)
            said = MoveLine("TM_updateTime", c.known, c.want, UD_TM_SRC_ASSIST);
        EXPECT_EQ(g_trace, said);
    }
}

// A week-form time command 0x0214 with a whole week after the host clock
// gave 2100: the true week is taken at once without a word, a week of
// another 1024-week cycle or of the same is taken with the move said.
TEST_F(AgWeek, WeekFormWholeWeekMoveIsSaid) {
    for (uint16_t w : {(uint16_t)2100, (uint16_t)2101, (uint16_t)2048, (uint16_t)3124, (uint16_t)1076}) {
        SCOPED_TRACE("command week " + std::to_string(w));
        StartRow(2100);
        HostClock(2100, kFrame0);
        g_trace.clear();
        AssistTimeWeekForm(w, kFrame0 * 1000u);
        EXPECT_EQ(UD_TM_data.current.week, w);
        EXPECT_EQ(g_trace, w == 2100 ? std::string() : MoveLine("TM_updateTime", 2100, w, UD_TM_SRC_ASSIST));
    }
}

// A 0x0302 week of 0, 1, 511 or 1023 after the host clock, a chip clock (1 s)
// or the stored fix gave the true week 1316, 2100 or 2300: the move of a
// known week is said (the clocks; the stored fix is only a reference, so the
// week is first known from the assistance), a week before the bound is
// refused with its line. Then 300 s of frames of one satellite alone move
// nothing; the first frame of all eight, whose 10-bit week is the true one,
// moves the engine's week back to the true week with one line, and every
// ephemeris record (the lone satellite's, made under the wrong week, too)
// carries the true week, as after 300 s more.
TEST_F(AgWeek, SatellitesTenBitWeekMovesAWrongAssistanceWeekBack) {
    int rows = 0;
    for (uint16_t t : {1316, 2100, 2300})
        for (Source src : {kHostClock, kChipClock, kStoredFix})
            for (uint16_t w : {0, 1, 511, 1023}) {
                SCOPED_TRACE(std::to_string(t) + ", " + SourceName(src) + ", assistance week " + std::to_string(w));
                StartRow(t);
                GiveTrueWeek(src, t);
                const uint16_t before = src == kStoredFix ? UD_TM_WEEK_UNKNOWN : t;
                ASSERT_EQ(UD_TM_data.current.week, before);
                const uint16_t near = UD_TM_ExtendWeekNear(w, t);
                const bool refused = near < 1024;
                const uint16_t moved = refused ? before : near;
                g_trace.clear();
                AssistTimeMessage(w, kFrame0 * 1000u + 500u);
                EXPECT_EQ(UD_TM_data.current.week, moved);
                std::string said = refused ? RefusedLine(near)
                                 : src == kStoredFix ? std::string()
                                                     : MoveLine("TM_updateTime", t, moved, UD_TM_SRC_ASSIST);
                EXPECT_EQ(g_trace, said);
                DecodedTow(kFrame0);
                uint32_t f = kFrame0;
                if (!refused) {
                    for (; f <= kFrame0 + 300; f += 30)
                        FeedFrames(f, 1);
                    EXPECT_EQ(UD_TM_data.current.week, moved) << "one satellite alone";
                    EXPECT_EQ(g_trace, said) << "one satellite alone";
                }
                // The first frame of two satellites moves the week and the
                // record the lone satellite gave under the wrong one.
                FeedFrames(f);
                EXPECT_EQ(UD_TM_data.current.week, t) << "at the first frame of all";
                EXPECT_EQ(RecordWeeks(), std::vector<uint16_t>(eph_.size(), t)) << "at the first frame of all";
                for (const uint32_t end = f + 300; (f += 30) <= end;)
                    FeedFrames(f);
                EXPECT_EQ(UD_TM_data.current.week, t);
                EXPECT_EQ(RecordWeeks(), std::vector<uint16_t>(eph_.size(), t));
                if (!refused)
                    said += MoveLine("UD_TM_MoveWeek", moved, t, UD_TM_SRC_WEEK);
                EXPECT_EQ(g_trace, said);
                ++rows;
            }
    EXPECT_EQ(rows, 3 * 3 * 4);
}

// After the host clock gave week 2100 (no assistance), satellites whose
// 10-bit week says 2101 (53): one alone, over 300 s of its frames, never
// moves the known week and says nothing; two agreeing move it at their first
// frame, with one line, their records with the week they broadcast.
TEST_F(AgWeek, OneSatelliteAloneNeverMovesAKnownWeek) {
    for (size_t sats : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(sats) + " satellites");
        StartRow(2100);
        HostClock(2100, kFrame0);
        for (NavEphParams& p : eph_)
            p.week10 = 2101 & 1023;
        g_trace.clear();
        DecodedTow(kFrame0);
        for (uint32_t f = kFrame0; f <= kFrame0 + 300; f += 30)
            FeedFrames(f, sats);
        const uint16_t want = sats == 1 ? 2100 : 2101;
        EXPECT_EQ(UD_TM_data.current.week, want);
        EXPECT_EQ(g_trace, sats == 1 ? std::string() : MoveLine("UD_TM_MoveWeek", 2100, 2101, UD_TM_SRC_WEEK));
        std::vector<uint16_t> weeks = RecordWeeks();
        EXPECT_EQ(weeks, std::vector<uint16_t>(sats, want));
    }
}

}  // namespace
