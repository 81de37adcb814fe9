// Ephemeris pool: fit intervals, the query's choice and its side effects
// (removals with their reasons, presence events, time left, selected
// origin), retention, slot allocation and eviction order, issue-of-data
// changes, usage report and completion estimates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aiding_orders.h"
#include "rm_sv_events_double.h"
#include "sdb_core.h"
#include "sdb_pool.h"
#include "ud_tm.h"

namespace {

const uint16_t kWeek = 1590;   // full week; 10-bit 566
const uint32_t kTow = 345600;  // s

void SetTime(uint16_t week, uint32_t tow_s) {
    UD_TM_data.current.week = week;
    UD_TM_data.current.tow_ms = tow_s == 0xFFFFFFFFu ? 0xFFFFFFFFu : tow_s * 1000u;
}

uint16_t Reason(uint16_t prn) {
    return (uint16_t)((g_db_epheErase[sdb_prnByteWord(prn)] >> sdb_prnByteShift(prn)) & 0xFFu);
}

uint16_t Origin(uint16_t type, uint16_t source = 0) { return (uint16_t)((type << 2) | source); }

// A complete record in slot `slot`: toe in seconds of week `week`, fit
// index into the hours table.
SDB_EpheRecord* Put(int slot, uint16_t prn, uint16_t type, uint16_t week, uint32_t toe_s,
                    uint16_t fit_idx = 0, uint16_t iod = 10) {
    SDB_EpheRecord* r = &Ec[slot];
    sdb_ephe_RecordInit(r, 0);
    r->w[SDB_EW_N1] = r->w[SDB_EW_N2] = r->w[SDB_EW_N3] = 0;
    r->w[SDB_EW_PRN] = prn;
    r->w[SDB_EW_ORIGIN] = Origin(type);
    r->w[SDB_EW_STATUS] = (uint16_t)(fit_idx << SDB_ST_FIT_IDX_SHIFT);
    r->w[SDB_EW_TOE] = (uint16_t)(toe_s / 16);
    r->w[SDB_EW_TOC] = (uint16_t)(toe_s / 16);
    r->w[SDB_EW_IOD] = iod;
    r->w[SDB_EW_WEEK_TOE] = week;
    r->w[SDB_EW_WEEK_TOC] = week;
    r->w[SDB_EW_COLLECT] = (uint16_t)(kTow / 16);
    return r;
}

class Pool : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto& r : Ec)
            sdb_ephe_RecordInit(&r, 0);
        memset(&g_sdb_status, 0, sizeof g_sdb_status);
        g_sdb_status.eph_week_high = g_sdb_status.toe_newest = 0xFFFF;
        g_sdb_ephe_Exist = 0;
        memset(g_db_epheTimeLeft, 0, sizeof g_db_epheTimeLeft);
        g_db_epheTimeLeft[0] = 16;
        memset(g_db_epheEstimates, 0, sizeof g_db_epheEstimates);
        memset(g_db_epheConfigTypeSrc, 0xFF, sizeof g_db_epheConfigTypeSrc);
        memset(g_sdb_ephe_TypeSrcToe_table, 0xFF, sizeof g_sdb_ephe_TypeSrcToe_table);
        memset(g_db_epheErase, 0, sizeof g_db_epheErase);
        g_db_epheErased = 0;
        memset(g_sdb_dbgChanged, 0, sizeof g_sdb_dbgChanged);
        g_sdb_FitPeriodModifier = 0;
        rm_sv_events_reset();
        SetTime(kWeek, kTow);
    }
    uint32_t Changed() { return qbp_get32(g_sdb_dbgChanged, 4); }
};

TEST_F(Pool, FitHoursFromIodc) {
    struct Case {
        uint16_t flag, iodc, hours;
    } cases[] = {{1, 1021, 4}, {1, 496, 14}, {1, 255, 14}, {1, 256, 6},  {1, 239, 6},
                 {1, 240, 8},  {1, 247, 8},  {1, 248, 14}, {1, 497, 26}, {1, 503, 26},
                 {1, 504, 50}, {1, 510, 50}, {1, 511, 74}, {1, 752, 74}, {1, 756, 74},
                 {1, 757, 98}, {1, 763, 98}, {1, 764, 122}, {1, 767, 122}, {1, 1008, 122},
                 {1, 1010, 122}, {1, 1011, 146}, {1, 1020, 146}, {1, 1023, 4}, {1, 1024, 4},
                 {0, 500, 4},  {2, 10, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(sdb_ephe_GetFitHoursBrdc(c.flag, c.iodc), c.hours) << "flag " << c.flag << " iodc " << c.iodc;
}

TEST_F(Pool, FitIntervalEndpoints) {
    // toe time of week 566 (10 bits), toe 345600 s.
    const int32_t tt = 566 * 604800 + 345600;
    struct Case {
        uint16_t type, fit_idx;
        int16_t modifier;
        int16_t rc;
        int32_t start, end;
    } cases[] = {
        {SDB_TYPE_BRDC, 0, 0, 0, tt - 7200, tt + 7200},      // 4 h
        {SDB_TYPE_BRDC, 3, 0, 0, tt - 25200, tt + 25200},    // 14 h
        {SDB_TYPE_BRDC, 12, 0, 0, tt - 7200, tt + 7200},     // index 12 counts as 0
        {SDB_TYPE_BRDC, 0, 60, 0, tt - 7260, tt + 7260},     // modifier on both sides
        {SDB_TYPE_BRDC, 0, -60, 0, tt - 7140, tt + 7140},
        {SDB_TYPE_EE, 1, 0, 0, tt - 10800 - 16, tt + 10800},  // 16 s earlier
        {SDB_TYPE_SP, 5, 0, 0, tt - 448 - 16, tt + 448},     // 896 s
        {2, 0, 0, -1, 0, 0},
        {7, 0, 0, -1, 0, 0},
    };
    for (const auto& c : cases) {
        SDB_EpheRecord* r = Put(0, 3, c.type, kWeek, kTow, c.fit_idx);
        g_sdb_FitPeriodModifier = c.modifier;
        int32_t s = 0, t = 0, e = 0;
        ASSERT_EQ(db_ephe_getOrbitFitEndpoints(r, &s, &t, &e), c.rc) << "type " << c.type;
        if (c.rc == 0) {
            EXPECT_EQ(t, tt);
            EXPECT_EQ(s, c.start) << "type " << c.type << " idx " << c.fit_idx;
            EXPECT_EQ(e, c.end) << "type " << c.type << " idx " << c.fit_idx;
        }
    }
}

TEST_F(Pool, ValidityAroundTheFitInterval) {
    SDB_EpheRecord* r = Put(0, 3, SDB_TYPE_BRDC, kWeek, kTow);
    struct Case {
        int32_t dt;
        int16_t state;
    } cases[] = {{-7201, 1}, {-7200, 0}, {0, 0}, {7200, 0}, {7201, -1}};
    for (const auto& c : cases) {
        SetTime(kWeek, (uint32_t)((int32_t)kTow + c.dt));
        int16_t st = 9;
        ASSERT_EQ(db_ephe_getValidity(&st, r), 0);
        EXPECT_EQ(st, c.state) << c.dt;
    }
    SetTime(0xFFFF, kTow);
    int16_t st;
    EXPECT_EQ(db_ephe_getValidity(&st, r), -2);
}

// The end of the fit interval is inclusive; a second later the next query
// removes the record: reason 23 when nothing else is usable (lost event),
// 21 when another record is.
TEST_F(Pool, QueryRemovesExpiredRecordsWithTheirReason) {
    struct Case {
        bool other;
        uint16_t reason;
    } cases[] = {{false, 23}, {true, 21}};
    for (const auto& c : cases) {
        SetUp();
        SetTime(kWeek, kTow - 7200);
        SDB_EpheRecord* old = Put(0, 7, SDB_TYPE_BRDC, kWeek, kTow - 14400);
        if (c.other)
            Put(1, 7, SDB_TYPE_BRDC, kWeek, kTow - 3600);
        ASSERT_EQ(sdb_ephe_Query(7, 3, 0, 3), c.other ? &Ec[1] : old);  // end exactly now
        EXPECT_EQ(g_sdb_ephe_Exist, 1u << 6);
        SetTime(kWeek, kTow - 7199);
        rm_sv_events_reset();
        SDB_EpheRecord* got = sdb_ephe_Query(7, 3, 0, 3);
        EXPECT_EQ(Ec[0].w[SDB_EW_PRN], 0) << "removed";
        EXPECT_EQ(Reason(7), c.reason);
        EXPECT_EQ(g_db_epheErased, 1);
        if (c.other) {
            EXPECT_EQ(got, &Ec[1]);
            EXPECT_TRUE(g_rmSvEvents.empty());
            EXPECT_EQ(g_sdb_ephe_Exist, 1u << 6);
            EXPECT_EQ(DB_getEpheTimeLeft(7), 3600u + 7199u);
        } else {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(g_rmSvEvents, std::vector<std::string>({"L7"}));
            EXPECT_EQ(g_sdb_ephe_Exist, 0u);
            EXPECT_EQ(DB_getEpheTimeLeft(7), 0u);
        }
    }
}

TEST_F(Pool, AgeModesAndRetentionOfTwoBroadcastRecords) {
    // toe 1 h before and 1 h after now: mode 0 ties on |age| (first in pool
    // order), mode 1 takes the later toe; the nearer toe wins mode 0.
    struct Case {
        int32_t toe_a, toe_b;   // relative to now, slots 0 and 1
        uint16_t mode;
        int want;
    } cases[] = {{-3600, 3600, 0, 0}, {3600, -3600, 0, 0}, {-3600, 3600, 1, 1},
                 {3600, -3600, 1, 0}, {-1800, 3600, 0, 0}, {3600, -1800, 0, 1}};
    for (const auto& c : cases) {
        SetUp();
        Put(0, 9, SDB_TYPE_BRDC, kWeek, (uint32_t)((int32_t)kTow + c.toe_a), 0, 1);
        Put(1, 9, SDB_TYPE_BRDC, kWeek, (uint32_t)((int32_t)kTow + c.toe_b), 0, 2);
        EXPECT_EQ(sdb_ephe_Query(9, 3, c.mode, 3), &Ec[c.want]) << c.toe_a << " " << c.toe_b << " mode " << c.mode;
        EXPECT_EQ(Ec[0].w[SDB_EW_PRN], 9);   // both kept by the query
        EXPECT_EQ(Ec[1].w[SDB_EW_PRN], 9);
    }
    // Retention keeps the later toe and removes the other with reason 20.
    SetUp();
    Put(0, 9, SDB_TYPE_BRDC, kWeek, kTow + 3600, 0, 1);
    Put(1, 9, SDB_TYPE_BRDC, kWeek, kTow - 3600, 0, 2);
    SDB_EpheQuery q;
    memset(&q, 0, sizeof q);
    q.prn = 9;
    q.filter = 3;
    ASSERT_EQ(sdb_ephe_Query1(&q), 0);
    sdb_ephe_QueryStart(&q);
    while (sdb_ephe_Query2(&q) == 0)
        sdb_ephe_Query3(&q);
    ASSERT_EQ(q.n1, 2);
    EXPECT_EQ(sdb_ephe_RetainNewestBrdc(&q), 1);
    EXPECT_EQ(q.n1, 1);
    EXPECT_EQ(q.g1[0].record, &Ec[0]);
    EXPECT_EQ(Ec[1].w[SDB_EW_PRN], 0);
    EXPECT_EQ(Reason(9), 20);
}

TEST_F(Pool, BroadcastAndNonBroadcastRecords) {
    // Broadcast (4 h) and extended-ephemeris (6 h) records in fit: the
    // broadcast one is chosen, the time left is the larger, both are kept.
    Put(0, 12, SDB_TYPE_EE, kWeek, kTow, 1);
    Put(1, 12, SDB_TYPE_BRDC, kWeek, kTow - 600);
    EXPECT_EQ(sdb_ephe_Query(12, 3, 0, 3), &Ec[1]);
    EXPECT_EQ(DB_getEpheTimeLeft(12), 10800u + 16u * 0u);
    EXPECT_EQ(Ec[0].w[SDB_EW_PRN], 12);
    EXPECT_EQ(g_db_epheConfigTypeSrc[11], Origin(SDB_TYPE_BRDC));

    // Extended-ephemeris and self-prediction records (the latter with more
    // time left): the extended-ephemeris one is kept, the other removed (19).
    SetUp();
    Put(0, 13, SDB_TYPE_SP, kWeek, kTow + 400);
    Put(1, 13, SDB_TYPE_EE, kWeek, kTow - 6992);
    EXPECT_EQ(sdb_ephe_Query(13, 3, 0, 3), &Ec[1]);
    EXPECT_EQ(Ec[0].w[SDB_EW_PRN], 0);
    EXPECT_EQ(Reason(13), 19);
    EXPECT_EQ(DB_getEpheTimeLeft(13), 208u);

    // Two self-prediction records: the one with more time left stays.
    SetUp();
    Put(0, 14, SDB_TYPE_SP, kWeek, kTow + 400);
    Put(1, 14, SDB_TYPE_SP, kWeek, kTow - 100);
    EXPECT_EQ(sdb_ephe_Query(14, 3, 0, 3), &Ec[0]);
    EXPECT_EQ(Ec[1].w[SDB_EW_PRN], 0);
    EXPECT_EQ(DB_getEpheTimeLeft(14), 848u);

    // A record of an unknown source type is removed (6) when met complete.
    SetUp();
    Put(0, 15, 2, kWeek, kTow);
    EXPECT_EQ(sdb_ephe_Query(15, 3, 0, 3), nullptr);
    EXPECT_EQ(Ec[0].w[SDB_EW_PRN], 0);
    EXPECT_EQ(Reason(15), 6);
}

std::vector<std::pair<uint16_t, int32_t>> g_espCmds;
int RecordEspCmd(uint16_t type, int32_t value) {
    g_espCmds.emplace_back(type, value);
    return 0;
}

// A self-prediction record made with another configuration code or modifier
// than the satellite's current one (0 here) is removed (35); the feature is
// told not to predict the PRN and the PRN enters the invalidation report
// (0x0603 sub-id 20) with reason 2.
TEST_F(Pool, SelfPredictionWithAnotherConfigurationIsRemoved) {
    struct Case {
        uint16_t config_bits;   // origin bits 5-9
        bool removed;
    } cases[] = {{0x00, false}, {0x01, true}, {0x08, true}, {0x10, true}};
    for (const auto& c : cases) {
        SetUp();
        memset(g_sdb_dbgEspErase, 0, sizeof g_sdb_dbgEspErase);
        g_espCmds.clear();
        ESPOD_interface.ESPOD_sendEspCmd = RecordEspCmd;
        SDB_EpheRecord* r = Put(0, 17, SDB_TYPE_SP, kWeek, kTow);
        r->w[SDB_EW_ORIGIN] |= (uint16_t)(c.config_bits << 5);
        SDB_EpheRecord* got = sdb_ephe_Query(17, 3, 0, 3);
        ESPOD_interface.ESPOD_sendEspCmd = nullptr;
        if (c.removed) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(Ec[0].w[SDB_EW_PRN], 0);
            EXPECT_EQ(Reason(17), 35);
            ASSERT_EQ(g_espCmds.size(), 1u);
            EXPECT_EQ(g_espCmds[0], std::make_pair((uint16_t)6, (int32_t)(1u << 16)));
            EXPECT_EQ(qbp_get32(g_sdb_dbgEspErase, 4), 1u << 16);
            // PRN 17: word j = (32 - 17) / 4 = 3, bits 0-7.
            EXPECT_EQ(qbp_get32(g_sdb_dbgEspErase, 6 + 2 * 3), 2u);
        } else {
            EXPECT_EQ(got, r);
            EXPECT_TRUE(g_espCmds.empty());
        }
    }
}

TEST_F(Pool, IncompleteRecordLivesAtMost7200s) {
    struct Case {
        uint32_t age;
        bool kept;
    } cases[] = {{7200, true}, {7201, false}};
    for (const auto& c : cases) {
        SetUp();
        SDB_EpheRecord* r = Put(0, 20, SDB_TYPE_BRDC, kWeek, kTow);
        r->w[SDB_EW_N2] = 0x0040;
        r->w[SDB_EW_COLLECT] = (uint16_t)((kTow - 7216) / 16);   // 16 s units
        SetTime(kWeek, kTow - 7216 + c.age);
        EXPECT_EQ(sdb_ephe_Query(20, 3, 0, 3), nullptr);
        EXPECT_EQ(Ec[0].w[SDB_EW_PRN], c.kept ? 20 : 0) << c.age;
        if (!c.kept) {
            EXPECT_EQ(Reason(20), 7);
        }
    }
    // An unset collection time is set by the query.
    SetUp();
    SDB_EpheRecord* r = Put(0, 20, SDB_TYPE_BRDC, kWeek, kTow);
    r->w[SDB_EW_N3] = 1;
    r->w[SDB_EW_COLLECT] = 0xFFFF;
    sdb_ephe_Query(20, 3, 0, 3);
    EXPECT_EQ(r->w[SDB_EW_COLLECT], kTow / 16);
}

TEST_F(Pool, QuerySideEffects) {
    Put(5, 4, SDB_TYPE_BRDC, kWeek, kTow - 320);
    // First query: arrive events, presence bit, time left, selected origin,
    // changed selection, first use.
    SDB_EpheRecord* r = sdb_ephe_Query(4, 3, 0, 3);
    ASSERT_EQ(r, &Ec[5]);
    EXPECT_EQ(g_rmSvEvents, std::vector<std::string>({"A4", "Q4"}));
    EXPECT_EQ(DB_getMaskEphemeris(), 1u << 3);
    EXPECT_EQ(DB_getEpheTimeLeft(4), 7200u - 320u);
    EXPECT_EQ(g_db_epheConfigTypeSrc[3], Origin(SDB_TYPE_BRDC));
    EXPECT_EQ(g_sdb_ephe_TypeSrcToe_table[4], (uint32_t)(kTow - 320) / 16);
    EXPECT_EQ(Changed(), 1u << 3);
    EXPECT_EQ(r->w[SDB_EW_FIRST_USE], kTow / 16);
    EXPECT_EQ(g_sdb_status.eph_query_mask, 1u << 3);
    EXPECT_EQ(g_sdb_status.eph_week_high, kWeek & 0x3FF);
    EXPECT_EQ(g_sdb_status.toe_newest, (kTow - 320) / 16);
    // Again a few seconds later: nothing new.
    rm_sv_events_reset();
    memset(g_sdb_dbgChanged, 0, sizeof g_sdb_dbgChanged);
    SetTime(kWeek, kTow + 20);
    ASSERT_EQ(sdb_ephe_Query(4, 3, 0, 3), &Ec[5]);
    EXPECT_TRUE(g_rmSvEvents.empty());
    EXPECT_EQ(Changed(), 0u);
    EXPECT_EQ(r->w[SDB_EW_FIRST_USE], kTow / 16);
    EXPECT_EQ(DB_getEpheTimeLeft(4), 7200u - 340u);
    // A new toe of the same origin counts as a changed selection.
    Put(5, 4, SDB_TYPE_BRDC, kWeek, kTow);
    sdb_ephe_Query(4, 3, 0, 3);
    EXPECT_EQ(Changed(), 1u << 3);
    // Origin filter: an assistance-sourced record is not seen with filter 0.
    SetUp();
    SDB_EpheRecord* a = Put(0, 4, SDB_TYPE_BRDC, kWeek, kTow);
    a->w[SDB_EW_ORIGIN] = Origin(SDB_TYPE_BRDC, 1);
    EXPECT_EQ(sdb_ephe_Query(4, 0, 0, 3), nullptr);
    EXPECT_EQ(sdb_ephe_Query(4, 1, 0, 3), a);
    // Refusals.
    EXPECT_EQ(sdb_ephe_Query(0, 3, 0, 3), nullptr);
    EXPECT_EQ(sdb_ephe_Query(33, 3, 0, 3), nullptr);
    EXPECT_EQ(sdb_ephe_Query(4, 2, 0, 3), nullptr);
    EXPECT_EQ(sdb_ephe_Query(4, 3, 2, 3), nullptr);
}

TEST_F(Pool, UnknownTimeChangesNothingButTheQueryMask) {
    struct Case {
        uint16_t week;
        uint32_t tow;
        int16_t rc;
    } cases[] = {{kWeek, 0xFFFFFFFFu, -2}, {0xFFFF, kTow, -3}, {0xFFFF, 0xFFFFFFFFu, -4}};
    for (const auto& c : cases) {
        SetUp();
        Put(0, 6, SDB_TYPE_BRDC, kWeek, kTow - 20000);   // expired
        g_sdb_ephe_Exist = 1u << 5;
        SetTime(c.week, c.tow);
        SDB_EpheQuery q;
        memset(&q, 0, sizeof q);
        EXPECT_EQ(sdb_ephe_Query1(&q), c.rc);
        EXPECT_EQ(sdb_ephe_Query(6, 3, 0, 3), nullptr);
        EXPECT_EQ(Ec[0].w[SDB_EW_PRN], 6);
        EXPECT_EQ(g_sdb_ephe_Exist, 1u << 5);
        EXPECT_EQ(g_sdb_status.eph_query_mask, 1u << 5);
        EXPECT_TRUE(g_rmSvEvents.empty());
    }
}

TEST_F(Pool, TimeLeftIsReadForIndices0To32Only) {
    for (uint16_t i = 0; i <= 32; i++)
        g_db_epheTimeLeft[i] = 1000u + i;
    struct Case {
        uint16_t index;
        uint32_t want;
    } cases[] = {{0, 1000}, {1, 1001}, {32, 1032}, {33, 0}, {64, 0}, {0xFFFF, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(DB_getEpheTimeLeft(c.index), c.want) << c.index;
    EXPECT_EQ(DB_getEphemerisEpoch(0), 0u);
    EXPECT_EQ(DB_getEphemerisEpoch(33), 0u);
}

TEST_F(Pool, PresenceMaskNeedsEveryPrnQueried) {
    Put(0, 2, SDB_TYPE_BRDC, kWeek, kTow);
    Put(1, 31, SDB_TYPE_EE, kWeek, kTow);
    uint32_t mask = 77;
    sdb_ephe_Query(2, 3, 0, 3);
    EXPECT_EQ(sdb_GetMaskEphemeris(&mask), -1);
    EXPECT_EQ(mask, 77u);
    sdb_BuildMaskEphemeris();
    ASSERT_EQ(sdb_GetMaskEphemeris(&mask), 0);
    EXPECT_EQ(mask, (1u << 1) | (1u << 30));
    // The clean rotation queries one PRN after the other.
    g_sdb_status.eph_query_mask = 0;
    sdb_ephe_Clean();
    sdb_ephe_Clean();
    EXPECT_EQ(__builtin_popcount(g_sdb_status.eph_query_mask), 2);
    // Non-broadcast records of a PRN dropped after a broadcast acceptance.
    Put(2, 2, SDB_TYPE_EE, kWeek, kTow);
    Put(3, 2, SDB_TYPE_SP, kWeek, kTow);
    EXPECT_EQ(sdb_ephe_RemoveNbrdcPrn(2), 2);
    EXPECT_EQ(Reason(2), 36);
    EXPECT_EQ(Ec[0].w[SDB_EW_PRN], 2);
}

// With all 64 slots in use a subframe of a new satellite takes the record
// of an invisible satellite (highest PRN first, reason 4); with every
// satellite visible the record with the oldest week and toe (reason 18).
TEST_F(Pool, EvictionOrderWhenThePoolIsFull) {
    struct Case {
        uint32_t visible;
        int slot;
        uint16_t prn, reason;
    } cases[] = {
        {0xFFFFFFFFu & ~(1u << 27) & ~(1u << 9), 27 * 2, 28, 4},   // invisible 28 and 10: 28's chosen record
        {0xFFFFFFFFu, 17, 9, 18},                                       // oldest toe
    };
    for (const auto& c : cases) {
        SetUp();
        // Two records per PRN 1..32 (toe now and one hour earlier), PRN 9's
        // second record the oldest of all.
        for (int i = 0; i < 64; i++) {
            const uint16_t prn = (uint16_t)(i / 2 + 1);
            uint32_t toe = i % 2 ? kTow - 3600 : kTow;
            if (i == 17)
                toe = kTow - 5000;
            Put(i, prn, SDB_TYPE_BRDC, kWeek, toe);
        }
        g_rmVisSatsMask = c.visible;
        SDB_EpheRecord* r = sdb_ephe_GetRecordPtrFree(Ec, 1, SDB_TYPE_BRDC);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r, &Ec[c.slot]) << "visible " << std::hex << c.visible;
        EXPECT_EQ(Reason(c.prn), c.reason);
    }
}

// Broadcast subframes choose their record by source type, issue of data and
// reference (toc, toe, subframe 3 key); a new issue of data for a PRN with
// two records evicts the PRN's oldest (reason 5) and reuses its slot.
TEST_F(Pool, IssueOfDataChangesAndRecordMatching) {
    uint32_t words[10] = {0};
    SDB_SF_input in;
    memset(&in, 0, sizeof in);
    in.prn = 11;
    in.sf_id = 2;
    in.fit_s = 0xFFFFFFFFu;
    in.age_s = 0xFFFFFFFFu;
    in.words = words;
    in.signal = 40;

    // No record: a new broadcast record in the first free slot.
    in.iod = 50;
    in.reference = (uint16_t)(kTow / 16);
    SDB_EpheRecord* a = sdb_ephe_GetRecordPtrBrdc(&in);
    ASSERT_EQ(a, &Ec[0]);
    EXPECT_EQ(a->w[SDB_EW_PRN], 11);
    EXPECT_EQ(a->w[SDB_EW_IOD] & 0xFF, 50);
    EXPECT_EQ(a->w[SDB_EW_COLLECT], kTow / 16);
    EXPECT_EQ(a->w[SDB_EW_N1], 0xFFFF);
    // The same issue of data: the same record (toe still missing).
    EXPECT_EQ(sdb_ephe_GetRecordPtrBrdc(&in), a);
    // Matching rules per subframe.
    a->w[SDB_EW_N1] = 0;
    a->w[SDB_EW_TOE] = 100;
    a->w[SDB_EW_TOC] = 101;
    a->w[SDB_EW_SF3W4] = 102;
    struct M {
        uint16_t sf, iod, ref, type;
        int16_t want;
    } m[] = {{1, 50, 101, 0, 1}, {1, 50, 100, 0, 0}, {2, 50, 100, 0, 1}, {2, 51, 100, 0, 0},
             {3, 50, 102, 0, 1}, {3, 50, 101, 0, 0}, {2, 50, 100, 1, 0}, {4, 50, 100, 0, 0}};
    for (const auto& c : m) {
        SDB_SF_input t = in;
        t.sf_id = c.sf;
        t.iod = c.iod;
        t.reference = c.ref;
        t.origin = Origin(c.type);
        EXPECT_EQ(sdb_ephe_Match(a, &t), c.want) << c.sf << " " << c.iod << " " << c.ref;
    }
    // A new issue of data: a second record.
    in.iod = 51;
    in.reference = 200;
    SDB_EpheRecord* b = sdb_ephe_GetRecordPtrBrdc(&in);
    ASSERT_EQ(b, &Ec[1]);
    b->w[SDB_EW_N1] = 0;
    b->w[SDB_EW_TOE] = 200;
    a->w[SDB_EW_WEEK_TOE] = b->w[SDB_EW_WEEK_TOE] = kWeek;
    // A third issue of data: the oldest (smallest week and toe) record of the
    // PRN goes (reason 5) and its slot takes the new data.
    in.iod = 52;
    in.reference = 300;
    SDB_EpheRecord* c = sdb_ephe_GetRecordPtrBrdc(&in);
    ASSERT_EQ(c, &Ec[0]);
    EXPECT_EQ(Reason(11), 5);
    EXPECT_EQ(c->w[SDB_EW_IOD] & 0xFF, 52);
    EXPECT_EQ(c->w[SDB_EW_N1], 0xFFFF);
    EXPECT_EQ(Ec[1].w[SDB_EW_IOD] & 0xFF, 51);
    // Unknown subframe ids give no record.
    in.sf_id = 4;
    EXPECT_EQ(sdb_ephe_GetRecordPtrBrdc(&in), nullptr);
}

// Slot for a stored or converted record: the single broadcast or incomplete
// record of the satellite is reused for the same issue of data; two or more
// records are first reduced by retention; a non-broadcast record reuses the
// satellite's non-broadcast slot; without time there is no slot.
TEST_F(Pool, SlotForStoredRecords) {
    SDB_EpheRecord stored;
    sdb_ephe_RecordInit(&stored, 0);
    stored.w[SDB_EW_PRN] = 21;
    stored.w[SDB_EW_IOD] = 40;
    sdb_rec_put32(&stored, SDB_EW_FIT, 14400);
    sdb_rec_put32(&stored, SDB_EW_ACCURACY, 0x12345678u);
    // None: the first free slot, prepared from the record.
    SDB_EpheRecord* r = sdb_ephe_GetRecordPtrFsh(&stored);
    ASSERT_EQ(r, &Ec[0]);
    EXPECT_EQ(r->w[SDB_EW_PRN], 21);
    EXPECT_EQ(r->w[SDB_EW_IOD], 40);
    EXPECT_EQ(sdb_rec_get32(r, SDB_EW_FIT), 14400u);
    EXPECT_EQ(sdb_rec_get32(r, SDB_EW_ACCURACY), 0x12345678u);
    EXPECT_EQ(r->w[SDB_EW_COLLECT], kTow / 16);
    // One broadcast record with the same issue of data: reused; another
    // issue of data: a new slot.
    SetUp();
    Put(3, 21, SDB_TYPE_BRDC, kWeek, kTow, 0, 40);
    EXPECT_EQ(sdb_ephe_GetRecordPtrFsh(&stored), &Ec[3]);
    stored.w[SDB_EW_IOD] = 41;
    EXPECT_EQ(sdb_ephe_GetRecordPtrFsh(&stored), &Ec[0]);
    // An incomplete record of the same issue of data is reused too.
    SetUp();
    SDB_EpheRecord* inc = Put(5, 21, SDB_TYPE_BRDC, kWeek, kTow, 0, 41);
    inc->w[SDB_EW_N2] = 1;
    EXPECT_EQ(sdb_ephe_GetRecordPtrFsh(&stored), inc);
    // A converted (extended-ephemeris) record: the satellite's
    // non-broadcast record is taken as it is, else a free slot.
    SetUp();
    Put(2, 21, SDB_TYPE_BRDC, kWeek, kTow, 0, 41);
    stored.w[SDB_EW_ORIGIN] = Origin(SDB_TYPE_EE);
    EXPECT_EQ(sdb_ephe_GetRecordPtrFsh(&stored), &Ec[0]);
    SetUp();
    Put(6, 21, SDB_TYPE_EE, kWeek, kTow - 40000);   // outside its fit: classified only
    Put(7, 21, SDB_TYPE_SP, kWeek, kTow);
    EXPECT_EQ(sdb_ephe_GetRecordPtrFsh(&stored), &Ec[6]);   // first non-broadcast one
    EXPECT_EQ(Reason(21), 0);
    // Two broadcast records in fit: the older toe goes (20), then a new slot.
    SetUp();
    stored.w[SDB_EW_ORIGIN] = 0;
    Put(1, 21, SDB_TYPE_BRDC, kWeek, kTow - 1600, 0, 1);
    Put(2, 21, SDB_TYPE_BRDC, kWeek, kTow + 1600, 0, 2);
    EXPECT_EQ(sdb_ephe_GetRecordPtrFsh(&stored), &Ec[0]);
    EXPECT_EQ(Ec[1].w[SDB_EW_PRN], 0);
    EXPECT_EQ(Ec[2].w[SDB_EW_PRN], 21);
    EXPECT_EQ(Reason(21), 20);
    // No time: no slot.
    SetUp();
    SetTime(0xFFFF, 0xFFFFFFFFu);
    EXPECT_EQ(sdb_ephe_GetRecordPtrFsh(&stored), nullptr);
    EXPECT_EQ(Ec[0].w[SDB_EW_PRN], 0);
}

TEST_F(Pool, UsageReport) {
    SDB_EpheRecord* r = Put(0, 8, SDB_TYPE_BRDC, kWeek, kTow);
    // Collected at kTow; d = seconds since, n = use count: 1 when d / n >= 10.
    struct Case {
        uint16_t first_use;
        uint32_t collected_ago;
        uint16_t uses;
        int16_t want;
    } cases[] = {{0xFFFF, 600, 5, -7}, {1, 60, 0, -6},   {1, 60, 1022, -6}, {1, 61, 0, -4},
                 {1, 600, 1023, -5},   {1, 600, 0, -4},  {1, 600, 60, 1},   {1, 600, 61, 0},
                 {1, 609, 61, 0},      {1, 610, 61, 1}};
    for (const auto& c : cases) {
        r->w[SDB_EW_FIRST_USE] = c.first_use;
        r->w[SDB_EW_COLLECT] = (uint16_t)(kTow / 16);
        SetTime(kWeek, kTow + c.collected_ago);
        r->w[SDB_EW_SIGNAL] = (uint16_t)(0xFC00u | c.uses);
        EXPECT_EQ(sdb_ephe_ReportUsage(r), c.want) << c.collected_ago << " " << c.uses;
    }
    SetTime(0xFFFF, 0xFFFFFFFFu);
    EXPECT_EQ(sdb_ephe_ReportUsage(r), -1);
}

TEST_F(Pool, CompletionEstimates) {
    SDB_EpheRecord rec;
    sdb_ephe_RecordInit(&rec, 0);
    SDB_SF_input in;
    memset(&in, 0, sizeof in);
    in.prn = 3;
    in.epoch = 100000;
    // Complete subframes (missing-part words) x subframe received.
    struct Case {
        uint16_t n1, n2, n3, sf;
        int32_t c;
    } cases[] = {
        {0xFFFF, 0xFFFF, 0xFFFF, 1, 30000},
        {0x0060, 0x007F, 0xFFFF, 3, 24000},         // 3 complete
        {0x0060, 0xFF80, 0x03FF, 2, 24000},         // 2 complete
        {0x0060, 0x0000, 0x03FF, 3, 18000},         // 2 and 3
        {0x0080, 0xFFFF, 0xF800, 1, 12000},         // 1
        {0x0080, 0x007F, 0xF800, 1, 6000},          // 1 and 3
        {0x021F, 0xFF80, 0x0000, 2, 6000},          // 1 and 2
        {0x021F, 0xFF80, 0x0000, 1, 12000},
        {0x0000, 0x0000, 0x0000, 2, 0},
    };
    for (const auto& c : cases) {
        rec.w[SDB_EW_N1] = c.n1;
        rec.w[SDB_EW_N2] = c.n2;
        rec.w[SDB_EW_N3] = c.n3;
        in.record = &rec;
        in.sf_id = c.sf;
        ASSERT_EQ(db_epheEstimate_123(&in), 0);
        EXPECT_EQ(DB_getEphemerisEpoch(3), (uint32_t)(100000 + c.c + 250)) << std::hex << c.n1 << " " << c.n2;
    }
    rec.w[SDB_EW_N1] = rec.w[SDB_EW_N2] = 0;
    rec.w[SDB_EW_N3] = 0x0400;   // all three complete, shared word still open
    EXPECT_EQ(db_epheEstimate_123(&in), -1);
    in.record = nullptr;
    ASSERT_EQ(db_epheEstimate_123(&in), 0);
    EXPECT_EQ(DB_getEphemerisEpoch(3), 130250u);
    // Subframes 4 and 5 set an estimate only once.
    g_db_epheEstimates[3] = 0;
    in.sf_id = 4;
    EXPECT_EQ(db_epheEstimate_45(&in), 0);
    EXPECT_EQ(DB_getEphemerisEpoch(3), 100000u + 18250u + 6000u);
    in.sf_id = 5;
    EXPECT_EQ(db_epheEstimate_45(&in), -1);
    EXPECT_EQ(DB_getEphemerisEpoch(3), 124250u);
    in.sf_id = 3;
    EXPECT_EQ(db_epheEstimate_45(&in), -3);
    in.sf_id = 5;
    in.prn = 40;
    EXPECT_EQ(db_epheEstimate_45(&in), -2);
}

}  // namespace
