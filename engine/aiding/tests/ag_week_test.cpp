// The week of an assistance time next to a known true week, with the chip's
// subframes of the 2010-07-01 sky relabelled to that week: the week form of
// a time command 0x0214 carries the whole week, so one outside 1024 to 4095
// (its low ten bits too) is refused as the time keeping refuses any such
// week; the 10-bit week of an assistance time 0x0302 is made full near the
// known week, and a move into another 1024-week cycle is said in one trace
// line.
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

size_t CycleLines() {
    size_t n = 0;
    for (size_t at = g_trace.find("another 1024-week cycle"); at != std::string::npos;
         at = g_trace.find("another 1024-week cycle", at + 1))
        ++n;
    return n;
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

    // One frame (subframes 1-3) of every satellite from `frame_s`.
    void FeedFrames(uint32_t frame_s) {
        for (const NavEphParams& p : eph_) {
            int32_t epoch = epoch_;
            vr_gnss::FeedChipFrame(p, frame_s, &epoch);
        }
        epoch_ += 30000;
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
// after the host clock, a chip clock (kept to 1 s, worse than the command's
// 0.2 s) or the stored fix gave the true week (the stored fix as the
// reference of the first frames: its time carries no uncertainty and sets
// none): word 6 is the whole week, so each is a week outside 1024 to 4095
// and is refused with the time keeping's one trace line; the engine's week
// is the true one at every step of the next 300 s of frames and every
// ephemeris record carries it.
TEST_F(AgWeek, WeekFormBelowTheBoundNeverReplacesTheTrueWeek) {
    int rows = 0;
    for (uint16_t t : {1316, 2100, 2300})
        for (Source src : {kHostClock, kChipClock, kStoredFix})
            for (uint16_t w : {(uint16_t)0, (uint16_t)1, (uint16_t)1023, (uint16_t)(t & 1023)}) {
                SCOPED_TRACE(std::to_string(t) + ", " + SourceName(src) + ", command week " + std::to_string(w));
                StartRow(t);
                if (src == kHostClock)
                    HostClock(t, kFrame0);
                else if (src == kChipClock)
                    ChipClock(t, kFrame0, 100000000);
                else
                    StoredFix(t, kFrame0 - 3600);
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
    EXPECT_EQ(rows, 3 * 3 * 4);
}

// The 10-bit week of an assistance time 0x0302 is made full near the known
// week (the host clock's, 10 s, or a chip clock's kept to 1 ms): a week that
// lands in another 1024-week cycle than the known one is said in one trace
// line, one in the same cycle in none; a time the better known time keeps
// out moves nothing and says nothing; the nearest week before the bound is
// refused; without a known week nothing is moved.
TEST_F(AgWeek, TenBitWeekMovesAKnownWeekToAnotherCycleOnlyWithOneTraceLine) {
    struct Case {
        const char* what;
        uint16_t known;   // 0: no known time
        bool precise;     // the known time is a chip clock kept to 1 ms
        uint16_t week;    // the message's week word
        int16_t result;
        uint16_t want;
        size_t lines;
    } cases[] = {
        {"its own low ten bits", 2100, false, 52, 0, 2100, 0},
        {"start of its cycle", 2100, false, 0, 0, 2048, 0},
        {"511 weeks on, same cycle", 2100, false, 563, 0, 2611, 0},
        {"512 weeks back, the cycle before", 2100, false, 564, 0, 1588, 1},
        {"the last week of the cycle before", 2100, false, 1023, 0, 2047, 1},
        {"week 1316: 1024", 1316, false, 0, 0, 1024, 0},
        {"week 1316: 511 weeks on", 1316, false, 803, 0, 1827, 0},
        {"week 1316: nearest is 1023, before the bound", 1316, false, 1023, -1, 1316, 0},
        {"week 2047: the next week is the next cycle", 2047, false, 0, 0, 2048, 1},
        {"week 2048: the week before is the cycle before", 2048, false, 1023, 0, 2047, 1},
        {"week 2300: 511 weeks on", 2300, false, 763, 0, 2811, 0},
        {"week 2300: 512 weeks back", 2300, false, 764, 0, 1788, 1},
        {"a better time kept: nothing moved", 2100, true, 1023, 0, 2100, 0},
        {"a whole week of another cycle", 2100, false, 4000, 0, 4000, 1},
        {"no known week: the fixed cycle", 0, false, 52, 0, 2100, 0},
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
        EXPECT_EQ(CycleLines(), c.lines) << g_trace;
        EXPECT_EQ(std::count(g_trace.begin(), g_trace.end(), '\n'), (long)c.lines) << g_trace;
        if (c.lines == 1) {
            const std::string said = "week " + std::to_string(c.known) + " moved to week " + std::to_string(c.want);
            EXPECT_NE(g_trace.find(said), std::string::npos) << g_trace;
        }
    }
}

}  // namespace
