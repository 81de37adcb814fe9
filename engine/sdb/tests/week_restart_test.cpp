// The broadcast week after a restart, on the station hour (week 1316, 10-bit
// week 292): the chip's subframes of real ephemerides arrive before any time
// is known, or after the chip's clock gave it; the stored configuration code
// table gives the week-cycle count; a week extended into the wrong cycle is
// forgotten once a stored ephemeris of the hour contradicts it, and the
// ephemerides are then those of week 1316.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mp_qt.h"
#include "navmsg_encode.h"
#include "qbp_bus.h"
#include "qposlib.h"
#include "rinex_nav.h"
#include "sdb_calls.h"
#include "sdb_core.h"
#include "sdb_pool.h"
#include "sdb_restore.h"
#include "sdb_sf.h"
#include "sdb_svconfig.h"
#include "sdb_utc.h"
#include "station_setup.h"
#include "ud_tm.h"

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
    void RestoreCodeTable() {
        uint16_t echo[SDB_SVCODE_MSG_WORDS];
        QBP_InitQbpMsg(echo, SDB_SVCODE_MSG_WORDS, QBPMSG_SDB_SVCODE_DATA, 7);
        echo[3] = 25;
        echo[6] = kWeek;
        qbp_put32(echo, 8, kFrame0);
        for (int prn = 1; prn <= 32; prn++) {
            uint16_t* e = &echo[10 * prn];
            e[0] = 1;
            e[1] = kWeek;
            qbp_put32(e, 2, kFrame0);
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

// A week the stored state gave is a reference: once the engine's own time
// (not a broadcast week) is a cycle away, a candidate near it is never
// confirmed; a stored week a cycle from such a time is not taken as a
// reference, nor does it make the engine forget its week.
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
        EXPECT_EQ(confirmed, !stored_first) << "broadcast week " << week << ", stored week first " << stored_first;
        EXPECT_EQ(UD_TM_data.current.week, kWeek + 1024) << stored_first;
    }
}

}  // namespace
