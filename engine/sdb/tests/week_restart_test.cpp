// The broadcast week after a restart, on the station hour (week 1316, 10-bit
// week 292): the chip's subframes of real ephemerides arrive before any time
// is known, or after the chip's clock gave it; the stored configuration code
// table gives the week-cycle count; a week extended into the wrong cycle is
// forgotten once a stored ephemeris of the hour contradicts it, and the
// ephemerides are then those of week 1316.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "ag_data.h"
#include "krn_clock.h"
#include "krn_time.h"
#include "krn_trace.h"
#include "mp_qt.h"
#include "navmsg_encode.h"
#include "qbp_bus.h"
#include "qposlib.h"
#include "rinex_nav.h"
#include "rm_nv.h"
#include "rm_rtc.h"
#include "sdb_calls.h"
#include "sdb_core.h"
#include "sdb_pool.h"
#include "sdb_restore.h"
#include "sdb_sf.h"
#include "sdb_svconfig.h"
#include "sdb_utc.h"
#include "station_setup.h"
#include "ud_tm.h"
#include "week_clock.h"

namespace {

using vr_gnss::NavEphParams;

const uint16_t kWeek = 1316;
const uint32_t kFrame0 = 518400;   // 2005-04-02 00:00 GPS, s of week
const double kToe = 518400.0;

std::vector<NavEphParams> StationEphemerides() {
    std::vector<NavEphParams> out;
    for (const auto& e : vr_gnss::HealthyEphemerides(std::string(VR_SHARED_DIR) + "/data/gnss/07590920.05n", kToe))
        out.push_back(vr_gnss::ParamsFromRinex(e));
    return out;
}

class WeekRestart : public ::testing::Test {
  protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        vr_gnss::ResetIntakeDatabase(0x0F0C);
        SDB_DB_init();
        // Chip milliseconds are GPS milliseconds; 16368 counts each.
        RM_RF_data.ms_scale = 1.0;
        RM_RF_data.sub_per_ms = 16368;
        UD_TM_Init();
        eph_ = StationEphemerides();
        ASSERT_GE(eph_.size(), 4u);
        epoch_ = 2000000;
    }

    // The time of week decoded from the measurements, no week.
    void KnowTow(uint32_t tow_s) {
        vr_gnss::OfferTime(UD_TM_SRC_TOW_PRECISE, UD_TM_WEEK_UNKNOWN, tow_s * 1000u, epoch_);
    }

    // One frame (subframes 1-3) of every satellite, from `frame_s`, at the
    // same chip epochs.
    void FeedFrames(uint32_t frame_s) {
        for (const NavEphParams& p : eph_) {
            int32_t epoch = epoch_;
            vr_gnss::FeedChipFrame(p, frame_s, &epoch);
        }
        epoch_ += 30000;
    }

    // The configuration code table as stored during the hour.
    void RestoreCodeTable() { RestoreCodeTableAt(kWeek, kFrame0); }

    // The code table stored at week `w`, `tow_s`: every entry of that week.
    void RestoreCodeTableAt(uint16_t w, uint32_t tow_s) {
        uint16_t echo[SDB_SVCODE_MSG_WORDS];
        QBP_InitQbpMsg(echo, SDB_SVCODE_MSG_WORDS, QBPMSG_SDB_SVCODE_DATA, 7);
        echo[3] = 25;
        echo[6] = w;
        qbp_put32(echo, 8, tow_s);
        for (int prn = 1; prn <= 32; prn++) {
            uint16_t* e = &echo[10 * prn];
            e[0] = 1;
            e[1] = w;
            qbp_put32(e, 2, tow_s);
            QPOSLIB_DBL_dbl2qbp(e + 4, 0.0);
            QPOSLIB_DBL_dbl2qbp(e + 7, 0.0);
        }
        EXPECT_EQ(SDB_PutSvcode(echo), 0);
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
    int32_t epoch_;
};

// A stored ephemeris of the hour: the record that the database makes of the
// first satellite's broadcast frame at a known week 1316.
std::vector<uint16_t> StoredEphemeris(const std::vector<NavEphParams>& eph) {
    vr_gnss::SetKnownTime(kWeek, kFrame0 * 1000u, 1000000);
    SDB_EpheRecord* r = vr_gnss::EncodeEphemeris(eph[0], kFrame0);
    EXPECT_NE(r, nullptr);
    std::vector<uint16_t> words(r->w, r->w + sizeof r->w / sizeof r->w[0]);
    EXPECT_EQ(words[SDB_EW_WEEK_TOE], kWeek);
    return words;
}

// The week is 1316 whether the first subframes 1 arrive before any time is
// known (the stored code table gives the cycle count) or after the chip's
// clock gave the week; the ephemerides decoded are those of week 1316.
TEST_F(WeekRestart, FirstSubframesGiveTheWeekOfTheStoredState) {
    struct Case {
        const char* name;
        bool code_table;
        bool clock_first;
    } cases[] = {{"code table, subframes before any time", true, false},
                 {"code table, chip's clock first", true, true},
                 {"chip's clock first", false, true}};
    for (const Case& c : cases) {
        SetUp();
        if (c.code_table)
            RestoreCodeTable();
        if (c.clock_first)
            vr_gnss::SetKnownTime(kWeek, kFrame0 * 1000u, epoch_);
        else
            KnowTow(kFrame0);
        FeedFrames(kFrame0);
        EXPECT_EQ(UD_TM_data.current.week, kWeek) << c.name;
        EXPECT_EQ(RecordWeeks(), std::vector<uint16_t>(eph_.size(), kWeek)) << c.name;
    }
}

// Without a stored code table or time the first subframes take the fixed
// cycle (week 2340); a stored ephemeris of the hour (week 1316) read back
// contradicts it by one cycle: the week and the ephemerides decoded under it
// are forgotten, the next frames confirm week 1316, its ephemerides follow,
// and no later frame brings the wrong cycle back.
TEST_F(WeekRestart, AWeekACycleWrongIsForgottenAndConfirmedAgain) {
    const std::vector<uint16_t> stored = StoredEphemeris(eph_);
    SetUp();
    KnowTow(kFrame0);
    FeedFrames(kFrame0);
    ASSERT_EQ(UD_TM_data.current.week, kWeek + 1024) << "the fixed cycle";
    ASSERT_EQ(RecordWeeks(), std::vector<uint16_t>(eph_.size(), kWeek + 1024));

    EXPECT_EQ(SDB_PutEphe(stored.data()), 0);
    EXPECT_EQ(UD_TM_data.current.week, UD_TM_WEEK_UNKNOWN) << "forgotten";
    for (uint32_t f = kFrame0 + 30; f <= kFrame0 + 150; f += 30) {
        FeedFrames(f);
        EXPECT_EQ(UD_TM_data.current.week, kWeek) << f;
    }
    const std::vector<uint16_t> weeks = RecordWeeks();
    EXPECT_EQ(weeks, std::vector<uint16_t>(weeks.size(), kWeek));
    EXPECT_EQ(weeks.size(), eph_.size());
    for (const NavEphParams& p : eph_)
        EXPECT_NE(sdb_ephe_Query((uint16_t)p.prn, SDB_Q_ANY, SDB_Q_AGE_ABS, 13), nullptr) << p.prn;
}

// A clock (here the host's) outranks the stored state: whether the stored
// ephemerides came before or after it, the broadcast week is confirmed near
// the clock's week, and a stored week a cycle from it neither becomes a
// reference nor makes the engine forget its week.
TEST_F(WeekRestart, AWeekWholeCyclesFromTheStoredOneIsNeverConfirmed) {
    const std::vector<uint16_t> stored = StoredEphemeris(eph_);
    for (bool stored_first : {true, false}) {
        SetUp();
        if (stored_first)
            SDB_PutEphe(stored.data());   // no time yet: no pool slot, the week is noted
        // The engine's own time a cycle away (a host clock of the wrong era).
        vr_gnss::OfferTime(UD_TM_SRC_HOST, kWeek + 1024, kFrame0 * 1000u, epoch_, 1000000000u, 5);
        ASSERT_EQ(UD_TM_data.current.week, kWeek + 1024);
        if (!stored_first)
            SDB_PutEphe(stored.data());
        EXPECT_EQ(UD_TM_data.current.week, kWeek + 1024) << "not a broadcast week: kept";
        FeedFrames(kFrame0);
        FeedFrames(kFrame0 + 30);
        uint16_t week = 0;
        uint32_t tow_ms = 0;
        const bool confirmed = db_getWeekTowBrdc(&week, &tow_ms) == 0;
        EXPECT_TRUE(confirmed) << "stored week first " << stored_first;
        EXPECT_EQ(week, kWeek + 1024) << stored_first;
        EXPECT_EQ(UD_TM_data.current.week, kWeek + 1024) << stored_first;
    }
}

// ---------------------------------------------------------------- the table

// The sky of 2010-07-01 (the broadcast file of week 1590) relabelled to the
// true week of a row; the stored state and the chip's clock of the row.
const uint32_t kSkyFrame0 = 345600;   // the day's first toe, s of week

enum Stored { kNone, kTableSame, kEpheWeeksOld, kEpheTenWeeksOld, kTableYearsOld, kEphePrevCycle,
              kEpheCorrupt7FFF, kEpheCorruptFFFE, kEpheCorrupt3, kTableWeekOld, kEpheYearsOld };
enum Clock { kNoClock, kClockFirst, kClockLate };

const char* StoredName(Stored s) {
    static const char* const names[] = {"none", "table same week", "ephemeris 66 weeks old",
                                        "ephemeris 10 weeks old", "table 100 weeks old",
                                        "ephemeris previous cycle", "ephemeris week 0x7FFF",
                                        "ephemeris week 0xFFFE", "ephemeris week 3", "table a week old",
                                        "ephemeris 300 weeks old"};
    return names[s];
}

// Week of a stored state of the row's true week `t` (0xFFFF: none).
uint16_t StoredWeek(Stored s, uint16_t t) {
    switch (s) {
    case kTableSame: return t;
    case kEpheWeeksOld: return (uint16_t)(t - 66);
    case kEpheTenWeeksOld: return (uint16_t)(t - 10);
    case kTableYearsOld: return (uint16_t)(t - 100);
    case kTableWeekOld: return (uint16_t)(t - 1);
    case kEpheYearsOld: return (uint16_t)(t - 300);
    case kEphePrevCycle: return (uint16_t)(t - 1024);
    case kEpheCorrupt7FFF: return 0x7FFF;
    case kEpheCorruptFFFE: return 0xFFFE;
    case kEpheCorrupt3: return 3;
    default: return 0xFFFF;
    }
}

// What the week must be: the clock's when it speaks (first or late); else
// the cycle nearest a stored week from the 1999 rollover to 2058 (a week a
// whole cycle old gives that cycle: nothing tells it apart); else the fixed
// cycle 2.
uint16_t ExpectedWeek(uint16_t t, Stored s, Clock c) {
    if (c != kNoClock)
        return t;
    const uint16_t w = StoredWeek(s, t);
    if (w >= 1024 && w <= 4095)
        return (uint16_t)(t - (s == kEphePrevCycle ? 1024 : 0));
    return (uint16_t)(2048 + t % 1024);
}

class WeekTable : public WeekRestart {
  protected:
    void StartSky(uint16_t true_week) {
        WeekRestart::SetUp();
        static std::vector<NavEphParams> sky;
        if (sky.empty())
            for (const auto& e : vr_gnss::HealthyEphemerides(std::string(VR_SHARED_DIR) + "/data/gnss/brdc1820.10n",
                                                             kSkyFrame0))
                sky.push_back(vr_gnss::ParamsFromRinex(e));
        ASSERT_GE(sky.size(), 8u);
        eph_.assign(sky.begin(), sky.begin() + 8);
        for (NavEphParams& p : eph_)
            p.week10 = true_week & 1023;
    }

    // A stored ephemeris of the first satellite made at week `w` (a corrupt
    // week written over it), or the code table stored at week `w`.
    void PutStored(Stored s, uint16_t true_week) {
        const uint16_t w = StoredWeek(s, true_week);
        if (s == kNone)
            return;
        if (s == kTableSame || s == kTableYearsOld || s == kTableWeekOld) {
            RestoreCodeTableAt(w, kSkyFrame0);
            return;
        }
        std::vector<uint16_t> words = stored_[s];
        ASSERT_FALSE(words.empty());
        EXPECT_LE(SDB_PutEphe(words.data()), 0);
    }

    // The stored records of every row, made before the row starts.
    void MakeStoredRecords(uint16_t true_week) {
        stored_.clear();
        for (Stored s : {kEpheWeeksOld, kEpheTenWeeksOld, kEphePrevCycle, kEpheCorrupt7FFF, kEpheCorruptFFFE,
                         kEpheCorrupt3, kEpheYearsOld}) {
            const uint16_t w = StoredWeek(s, true_week);
            const bool corrupt = w < 1024 || w > 4095;
            const uint16_t at = corrupt ? true_week : w;
            if (at < 1024)
                continue;
            vr_gnss::ResetIntakeDatabase(0x0F0C);
            vr_gnss::SetKnownTime(at, kSkyFrame0 * 1000u, 1000000);
            NavEphParams p = eph_[0];
            p.week10 = at & 1023;
            SDB_EpheRecord* r = vr_gnss::EncodeEphemeris(p, kSkyFrame0);
            ASSERT_NE(r, nullptr);
            std::vector<uint16_t> words(r->w, r->w + sizeof r->w / sizeof r->w[0]);
            ASSERT_EQ(words[SDB_EW_WEEK_TOE], at);
            if (corrupt)
                words[SDB_EW_WEEK_TOE] = w;
            stored_[s] = words;
        }
    }

    // The chip's clock read 0x070B with the host-time flag, written and
    // read at this epoch: the time as written.
    void ChipClock(uint16_t week, uint32_t tow_s) {
        std::vector<uint16_t> m(RM_RO_READ_WORDS, 0);
        QBP_InitQbpMsg(m.data(), RM_RO_READ_WORDS, QBPMSG_RTC_READ, 0);
        m[RM_RO_RD_W_STATUS] = RM_RO_ST_HOST_TIME;
        qbp_put32(m.data(), RM_RO_RD_W_EPOCH_MS, (uint32_t)epoch_);
        m[RM_RO_RD_W_READ_SUB] = m[RM_RO_RD_W_WRITE_SUB] = 16368;
        qbp_put32(m.data(), RM_RO_RD_W_PAIR_A, (uint32_t)epoch_);
        qbp_put32(m.data(), RM_RO_RD_W_PAIR_B, (uint32_t)epoch_);
        qbp_put32(m.data(), RM_RO_RD_W_UNC_BASE, 100000);
        qbp_put32(m.data(), RM_RO_RD_W_TOW, tow_s * 1000u);
        m[RM_RO_RD_W_WEEK] = week;
        RM_RO_init();
        RM_RO_process_rtc_read(m.data());
    }

    std::map<int, std::vector<uint16_t>> stored_;
};

// Every true week on both sides of the rollovers, every stored state, the
// chip's clock right before the subframes, after them or absent, the stored
// state before or after the first subframes: the week and the records are
// the expected ones after three frames.
TEST_F(WeekTable, WeekFromEverySourceByTheNearestWeek) {
    int rows = 0;
    for (uint16_t t : {1316, 1590, 2047, 2048, 2100}) {
        StartSky(t);
        MakeStoredRecords(t);
        for (Stored s : {kNone, kTableSame, kTableWeekOld, kEpheTenWeeksOld, kEpheWeeksOld, kTableYearsOld,
                         kEpheYearsOld, kEphePrevCycle, kEpheCorrupt7FFF, kEpheCorruptFFFE, kEpheCorrupt3}) {
            const bool table = s == kTableSame || s == kTableYearsOld || s == kTableWeekOld;
            if (s != kNone && !table && stored_.count(s) == 0)
                continue;
            for (Clock c : {kNoClock, kClockFirst, kClockLate})
                for (bool stored_first : {true, false}) {
                    const std::string row = std::to_string(t) + ", " + StoredName(s) + ", clock " +
                                            (c == kNoClock ? "absent" : c == kClockFirst ? "first" : "late") +
                                            (stored_first ? ", stored first" : ", subframes first");
                    SCOPED_TRACE(row);
                    StartSky(t);
                    if (stored_first)
                        PutStored(s, t);
                    if (c == kClockFirst)
                        ChipClock(t, kSkyFrame0);
                    else
                        KnowTow(kSkyFrame0);
                    FeedFrames(kSkyFrame0);
                    if (!stored_first)
                        PutStored(s, t);
                    if (c == kClockLate)
                        ChipClock(t, kSkyFrame0 + 30);
                    for (uint32_t f = kSkyFrame0 + 30; f <= kSkyFrame0 + 90; f += 30)
                        FeedFrames(f);
                    const uint16_t want = ExpectedWeek(t, s, c);
                    EXPECT_EQ(UD_TM_data.current.week, want);
                    const std::vector<uint16_t> weeks = RecordWeeks();
                    EXPECT_EQ(weeks, std::vector<uint16_t>(eph_.size(), want));
                    ++rows;
                }
        }
    }
    EXPECT_GE(rows, 300);
}

// ------------------------------------------------------ clocks out of bound

// The three clocks that hand the engine a full week, each through its own
// entry: the chip's clock read 0x070B, the host's clock at the navigation
// start, an assistance time command 0x0214.
enum Clocks { kChipRead, kHostClock, kAssistTime };

const char* ClockName(Clocks c) { return c == kChipRead ? "chip clock" : c == kHostClock ? "host clock" : "assistance"; }

using namespace week_clock;

class ClockWeeks : public WeekTable {
  protected:
    void SetUp() override {
        WeekTable::SetUp();
        KRN_TraceSetSink(TraceSink);
        KRN_SystemTimeReset();
        KRN_ClockSetSystemOps(&kHostOps);
    }
    void TearDown() override {
        KRN_TraceSetSink(nullptr);
        KRN_ClockSetSystemOps(nullptr);
        KRN_SystemTimeReset();
    }

    void StartRow(uint16_t true_week) {
        StartSky(true_week);
        g_trace.clear();
    }

    // The time of week decoded from the measurements at this epoch, with
    // the week of the current time as the decoding carries it.
    void DecodedTow(uint32_t tow_s) {
        vr_gnss::OfferTime(UD_TM_SRC_TOW_PRECISE, UD_TM_data.current.week, tow_s * 1000u, epoch_);
    }

    // `week`, `tow_s` from clock `c` at the current epoch.
    void Clock(Clocks c, uint16_t week, uint32_t tow_s) {
        if (c == kChipRead) {
            ChipClock(week, tow_s);
        } else if (c == kHostClock) {
            RM_NV_data.nvram[RM_NV_NVRAM_VALIDITY_WORD] |= RM_NV_VALID_HOST_TIME;
            g_hostUnix = UnixOf(week, tow_s);
            UD_TM_Start();
        } else {
            // Weeks below 1024 by the date form, the others by the week
            // form (both carry the whole week).
            std::vector<uint16_t> m(10, 0);
            QBP_InitQbpMsg(m.data(), 10, QBPMSG_DATA_TIME_ASSIST, QBP_PORT_NMEA);
            if (week >= 1024) {
                m[3] = 0;
                qbp_put32(m.data(), 4, tow_s * 1000u);
                m[6] = week;
            } else {
                const time_t u = (time_t)UnixOf(week, tow_s);
                struct tm d;
                ASSERT_NE(gmtime_r(&u, &d), nullptr);
                m[3] = 1;
                m[4] = (uint16_t)d.tm_hour;
                m[5] = (uint16_t)d.tm_min;
                m[6] = (uint16_t)(d.tm_sec * 1000);
                m[7] = (uint16_t)d.tm_mday;
                m[8] = (uint16_t)(d.tm_mon + 1);
                m[9] = (uint16_t)(d.tm_year + 1900);
            }
            ag_processAssistTime(m.data());
        }
    }
};

// A clock's week no device can meet (before the 1999 rollover, after 2058,
// corrupt): from each clock, before the first subframes or after them, with
// stored states of several ages, never the engine's week in 300 s of frames,
// and no record takes it: the week and the records are those without a
// clock, and one trace line says the clock was refused. The row's true week
// from the same clock is taken.
TEST_F(ClockWeeks, WeeksOutsideTheBoundAreNeverTheEngineWeek) {
    const uint16_t kBad[] = {0, 3, 292, 1023, 4096, 4388, 0x7FFF, 0xFFFE};
    int rows = 0, skipped = 0;
    for (uint16_t t : {1316, 2100}) {
        StartSky(t);
        MakeStoredRecords(t);
        for (Clocks c : {kChipRead, kHostClock, kAssistTime})
            for (Stored s : {kNone, kTableSame, kEpheTenWeeksOld, kTableYearsOld, kEphePrevCycle})
                for (bool first : {true, false}) {
                    std::vector<uint16_t> weeks(std::begin(kBad), std::end(kBad));
                    if (first)
                        weeks.push_back(t);   // the true week: taken
                    for (uint16_t w : weeks) {
                        // The device's clock is 32-bit: it ends in January 2038.
                        if (c == kHostClock && sizeof(time_t) < 8 && UnixOf(w, kSkyFrame0 + 30) > INT32_MAX) {
                            ++skipped;
                            continue;
                        }
                        SCOPED_TRACE(std::to_string(t) + ", " + ClockName(c) + " at week " + std::to_string(w) +
                                     ", " + StoredName(s) + (first ? ", clock first" : ", clock late"));
                        const uint16_t want = w == t ? t : ExpectedWeek(t, s, kNoClock);
                        StartRow(t);
                        PutStored(s, t);
                        // The week the engine held after each step.
                        std::vector<uint16_t> held;
                        if (first) {
                            Clock(c, w, kSkyFrame0);
                            held.push_back(UD_TM_data.current.week);
                        }
                        DecodedTow(kSkyFrame0);
                        FeedFrames(kSkyFrame0);
                        held.push_back(UD_TM_data.current.week);
                        if (!first) {
                            Clock(c, w, kSkyFrame0 + 30);
                            held.push_back(UD_TM_data.current.week);
                        }
                        for (uint32_t f = kSkyFrame0 + 30; f <= kSkyFrame0 + 300; f += 30) {
                            FeedFrames(f);
                            held.push_back(UD_TM_data.current.week);
                        }
                        for (uint16_t h : held)
                            EXPECT_TRUE(h == UD_TM_WEEK_UNKNOWN || h == want) << "the engine's week " << h;
                        EXPECT_EQ(UD_TM_data.current.week, want);
                        EXPECT_EQ(RecordWeeks(), std::vector<uint16_t>(eph_.size(), want));
                        size_t refusals = 0;
                        for (size_t at = g_trace.find("refused"); at != std::string::npos;
                             at = g_trace.find("refused", at + 1))
                            ++refusals;
                        EXPECT_EQ(refusals, w == t ? 0u : 1u) << g_trace;
                        ++rows;
                    }
                }
    }
    EXPECT_EQ(rows + skipped, 2 * 3 * 5 * (8 + 9));
}

}  // namespace
