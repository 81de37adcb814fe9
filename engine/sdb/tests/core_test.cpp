// Satellite database core: the per-epoch work (presence and expiring
// masks, the ephemeris status message, selected origins, changed
// selections, removal log, data orders, clean rotation) and the order time
// at the end of the week.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "aiding_orders.h"
#include "nav_config.h"
#include "nav_core_calls.h"
#include "qbp_bus.h"
#include "qpos_kernel.h"
#include "rm_sv_events_double.h"
#include "sdb_accept.h"
#include "sdb_core.h"
#include "sdb_db_double.h"
#include "sdb_pool.h"
#include "sdb_rawdata.h"
#include "sdb_sf.h"
#include "ud_tm.h"
#include "vr_bus_recorder.h"

namespace {

typedef std::vector<uint16_t> Msg;
const uint16_t kRecPort = 22;
vrtest::BusRecorder g_rec;

std::vector<Msg> Drain() { return vrtest::bus_drain(kRecPort); }

std::vector<Msg> Only(const std::vector<Msg>& v, uint16_t id, int sub = -1) {
    std::vector<Msg> out;
    for (const auto& m : v)
        if (m[0] == id && (sub < 0 || m[3] == sub))
            out.push_back(m);
    return out;
}

std::vector<std::tuple<int, uint32_t, uint16_t, uint32_t>> g_orders;   // kind, mask, week, t
int EeOrder(uint32_t mask, uint16_t week, uint32_t t) {
    g_orders.emplace_back(1, mask, week, t);
    return 0;
}
int EspOrder(uint32_t mask, uint16_t week, uint32_t t) {
    g_orders.emplace_back(3, mask, week, t);
    return 0;
}

const uint16_t kWeek = 1590;
const uint32_t kTow = 345600;

class Core : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        vrtest::bus_record(&g_rec, kRecPort, {QBPMSG_DEBUG_DATA, QBPMSG_SDB_EPHEMERIS_STATUS});
        for (auto& r : Ec)
            sdb_ephe_RecordInit(&r, 0);
        sdb_accept_Init();
        memset(&g_sdb_status, 0, sizeof g_sdb_status);
        g_sdb_ephe_Exist = 0;
        memset(g_db_epheTimeLeft, 0, sizeof g_db_epheTimeLeft);
        g_db_epheTimeLeft[0] = 16;
        memset(g_db_epheErase, 0, sizeof g_db_epheErase);
        g_db_epheErased = 0;
        memset(g_sdb_ephe_TypeSrcToe_table, 0xFF, sizeof g_sdb_ephe_TypeSrcToe_table);
        memset(g_db_epheConfigTypeSrc, 0xFF, sizeof g_db_epheConfigTypeSrc);
        CF_AL_data.sdb_flags = 0x0004;
        rm_sv_events_reset();
        g_orders.clear();
        EEOD_interface.EEOD_updateOrderList = EeOrder;
        ESPOD_interface.ESPOD_updateOrderList = EspOrder;
        UD_TM_data.current.week = kWeek;
        UD_TM_data.current.tow_ms = kTow * 1000u;
        Drain();
    }
    void TearDown() override {
        EEOD_interface.EEOD_updateOrderList = nullptr;
        ESPOD_interface.ESPOD_updateOrderList = nullptr;
        Drain();
    }
    // Complete broadcast record (4 h fit) of the PRN in the slot.
    void Put(int slot, uint16_t prn, uint32_t toe_s) {
        SDB_EpheRecord* r = &Ec[slot];
        sdb_ephe_RecordInit(r, 0);
        r->w[SDB_EW_N1] = r->w[SDB_EW_N2] = r->w[SDB_EW_N3] = 0;
        r->w[SDB_EW_PRN] = prn;
        r->w[SDB_EW_TOE] = r->w[SDB_EW_TOC] = (uint16_t)(toe_s / 16);
        r->w[SDB_EW_IOD] = 5;
        r->w[SDB_EW_WEEK_TOE] = r->w[SDB_EW_WEEK_TOC] = kWeek;
        r->w[SDB_EW_COLLECT] = (uint16_t)(kTow / 16);
        r->w[SDB_EW_SIGNAL] = 0xFC00u | 100u;   // used: no flash store
        r->w[SDB_EW_IOD] |= SDB_IOD_QUEUED;
    }
};

// PRN 4's ephemeris ends 32 s after kTow: 17 s left is not expiring, 16 s
// is. The status message carries the week, TOW, the satellites without an
// ephemeris and the expiring ones; when it ends the removal log goes once.
TEST_F(Core, BackgroundStatusMessageAndMasks) {
    Put(0, 3, kTow);
    Put(1, 4, kTow - 7200 + 32);
    const uint32_t have = (1u << 2) | (1u << 3);
    struct Case {
        uint32_t now;
        uint32_t expiring;
    } cases[] = {{kTow + 15, 0}, {kTow + 16, 1u << 3}};
    for (const auto& c : cases) {
        UD_TM_data.current.tow_ms = c.now * 1000u;
        SDB_Background();
        auto st = Only(Drain(), QBPMSG_SDB_EPHEMERIS_STATUS);
        ASSERT_EQ(st.size(), 1u);
        EXPECT_EQ(st[0], (Msg{0x021D, 3, 7, kWeek, (uint16_t)((c.now * 1000u) >> 16), (uint16_t)(c.now * 1000u),
                              (uint16_t)(~have >> 16), (uint16_t)~have, 0, (uint16_t)c.expiring}))
            << c.now;
        EXPECT_EQ(g_sdb_ephe_Exist, have);
    }
    EXPECT_EQ(g_rmSvEvents, std::vector<std::string>({"A3", "Q3", "A4", "Q4"}));
    // A PRN queried by the end-of-epoch rotations counts as queried in the
    // next epoch, so the removal may come one epoch later.
    UD_TM_data.current.tow_ms = (kTow + 33) * 1000u;
    SDB_Background();
    SDB_Background();
    std::vector<Msg> sent = Drain();
    auto log = Only(sent, QBPMSG_DEBUG_DATA, 16);
    ASSERT_EQ(log.size(), 1u);
    ASSERT_EQ(log[0].size(), 20u);
    // PRN 4: word j = 7, bits 24-31.
    EXPECT_EQ(qbp_get32(log[0].data(), 4 + 2 * 7), 23u << 24);
    EXPECT_EQ(g_sdb_ephe_Exist, 1u << 2);
    EXPECT_EQ(g_db_epheErased, 0);
    EXPECT_EQ(g_rmSvEvents.back(), "L4");
    SDB_Background();
    EXPECT_TRUE(Only(Drain(), QBPMSG_DEBUG_DATA, 16).empty());
}

// Selected origins (sub-id 19) of the epoch, all ones for none; the
// changed selections (sub-id 17) go once; the clean rotation's PRN counts
// as queried in the next epoch.
TEST_F(Core, BackgroundSelectionReports) {
    Put(0, 3, kTow);
    Ec[0].w[SDB_EW_ORIGIN] = 0x0021;   // configuration code 1, source 1
    Put(1, 4, kTow);
    SDB_Background();
    std::vector<Msg> sent = Drain();
    auto o = Only(sent, QBPMSG_DEBUG_DATA, 19);
    ASSERT_EQ(o.size(), 1u);
    ASSERT_EQ(o[0].size(), 36u);
    for (int prn = 1; prn <= 32; prn++)
        EXPECT_EQ(o[0][3 + prn], prn == 3 ? 0x0021 : prn == 4 ? 0 : 0xFFFF) << prn;
    EXPECT_EQ(Only(sent, QBPMSG_DEBUG_DATA, 17).size(), 1u);
    EXPECT_EQ(qbp_get32(g_sdb_dbgChanged, 4), 0u);
    const uint32_t m1 = g_sdb_status.eph_query_mask;
    EXPECT_NE(m1, 0u);
    SDB_Background();
    sent = Drain();
    EXPECT_TRUE(Only(sent, QBPMSG_DEBUG_DATA, 17).empty());
    EXPECT_EQ(Only(sent, QBPMSG_DEBUG_DATA, 19).size(), 1u);
    EXPECT_NE(g_sdb_status.eph_query_mask, 0u);
    EXPECT_NE(g_sdb_status.eph_query_mask, m1);   // the rotation moved on
}

// With every satellite present and none expiring no status message goes.
// Without a current time nothing changes the pool and the message carries
// the unknown week and TOW; no order is placed.
TEST_F(Core, BackgroundWithAllSatellitesAndWithoutTime) {
    for (uint16_t prn = 1; prn <= 32; prn++)
        Put(prn - 1, prn, kTow);
    SDB_Background();
    EXPECT_TRUE(Only(Drain(), QBPMSG_SDB_EPHEMERIS_STATUS).empty());
    UD_TM_data.current.week = 0xFFFF;
    UD_TM_data.current.tow_ms = 0xFFFFFFFFu;
    Ec[0].w[SDB_EW_TOE] = 0;   // would be expired
    g_sdb_ephe_Exist = 0x0000FFFFu;
    CF_AL_data.sdb_flags = 0x0404;
    SDB_Background();
    auto st = Only(Drain(), QBPMSG_SDB_EPHEMERIS_STATUS);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0][3], 0xFFFF);
    EXPECT_EQ(qbp_get32(st[0].data(), 4), 0xFFFFFFFFu);
    EXPECT_EQ(qbp_get32(st[0].data(), 6), 0xFFFF0000u);
    EXPECT_EQ(Ec[0].w[SDB_EW_PRN], 1);
    EXPECT_EQ(g_sdb_ephe_Exist, 0x0000FFFFu);
    EXPECT_TRUE(g_orders.empty());
}

// Ten seconds before the end of week W the extended-ephemeris order is for
// week W + 1 at t = 0 and the self-prediction order at t = 6; expiring
// satellites are ordered before missing ones.
TEST_F(Core, OrdersAtTheWeekEnd) {
    struct Case {
        uint32_t tow_ms;
        uint16_t week_ee;
        uint32_t t_ee;
        uint16_t week_sp;
        uint32_t t_sp;
    } cases[] = {{604790000u, kWeek + 1, 0, kWeek + 1, 6},
                 {604783999u, kWeek, 604784, kWeek, 604799},
                 {100000u, kWeek, 112, kWeek, 116},
                 {0u, kWeek, 16, kWeek, 16}};
    for (const auto& c : cases) {
        g_orders.clear();
        UD_TM_data.current.tow_ms = c.tow_ms;
        db_eetp_Order(0x0F, 0x30);
        db_esp_Order(0x0F, 0x30);
        ASSERT_EQ(g_orders.size(), 4u) << c.tow_ms;
        EXPECT_EQ(g_orders[0], std::make_tuple(1, 0x30u, c.week_ee, c.t_ee)) << c.tow_ms;
        EXPECT_EQ(g_orders[1], std::make_tuple(1, 0x0Fu, c.week_ee, c.t_ee)) << c.tow_ms;
        EXPECT_EQ(g_orders[2], std::make_tuple(3, 0x30u, c.week_sp, c.t_sp)) << c.tow_ms;
        EXPECT_EQ(g_orders[3], std::make_tuple(3, 0x0Fu, c.week_sp, c.t_sp)) << c.tow_ms;
    }
    g_orders.clear();
    db_eetp_Order(0, 0);
    db_esp_Order(0, 0x1);
    ASSERT_EQ(g_orders.size(), 1u);
    EXPECT_EQ(std::get<0>(g_orders[0]), 3);
}

// 0x21 clears every ephemeris with reason 1 (lost events for the usable
// ones) and does not run the extended-ephemeris step; 0x60 keeps broadcast
// records and removes extended-ephemeris (17) and self-prediction (34) ones.
TEST_F(Core, ClearByBits) {
    struct Case {
        uint16_t bits;
        uint16_t reason_brdc, reason_ee, reason_sp;   // 0: kept
    } cases[] = {{0x21, 1, 1, 1}, {0x60, 0, 17, 34}, {0x20, 0, 17, 0}, {0x40, 0, 0, 34}, {0x04, 0, 0, 0}};
    for (const auto& c : cases) {
        SetUp();
        Put(0, 5, kTow);
        Put(1, 6, kTow);
        Ec[1].w[SDB_EW_ORIGIN] = 1u << 2;
        Put(2, 7, kTow);
        Ec[2].w[SDB_EW_ORIGIN] = 3u << 2;
        sdb_BuildMaskEphemeris();
        rm_sv_events_reset();
        ASSERT_EQ(SDB_DB_Clear(c.bits), 0);
        const uint16_t want[3] = {c.reason_brdc, c.reason_ee, c.reason_sp};
        for (int k = 0; k < 3; k++) {
            const uint16_t prn = (uint16_t)(5 + k);
            const uint16_t logged = (uint16_t)((g_db_epheErase[sdb_prnByteWord(prn)] >> sdb_prnByteShift(prn)) & 0xFF);
            EXPECT_EQ(Ec[k].w[SDB_EW_PRN], want[k] ? 0 : prn) << std::hex << c.bits << " PRN " << prn;
            EXPECT_EQ(logged, want[k]) << std::hex << c.bits << " PRN " << prn;
        }
        if (c.bits & 1) {
            EXPECT_EQ(g_rmSvEvents, std::vector<std::string>({"L5", "L6", "L7"}));
            EXPECT_EQ(g_sdb_ephe_Exist, 0u);
            EXPECT_EQ(g_sdb_status.eph_query_mask, 0u);
            EXPECT_EQ(g_sdb_ephe_TypeSrcToe_table[5], 0xFFFFFFFFu);
        } else {
            EXPECT_TRUE(g_rmSvEvents.empty());
        }
    }
}

typedef std::vector<std::string> Calls;
const std::string kAllOnes = std::to_string(0xFFFFFFFFu);

// The other data sets of the clear: each bit's flash erase, store-queue
// reset and defaults in the order of the bits; the almanac state is reset.
TEST_F(Core, ClearOtherDataSets) {
    // Flash erases: section, operation, item; the stored items of all PRNs
    // go through the start-up ordering, which asks for PRN 32 first.
    typedef std::vector<std::vector<uint16_t>> Requests;
    struct Case {
        uint16_t bits;
        Requests requests;
    } cases[] = {
        {0x01, {{5, 0x4002, 32}}},
        {0x02, {{6, 0x4002, 32}, {19, 2, 0}, {26, 2, 0}}},
        {0x80, {{25, 2, 0}}},
        {0x08, {{20, 2, 0}}},
        {0x10, {{21, 2, 0}}},
        {0x04, {}},
        {0x9A, {{6, 0x4002, 32}, {19, 2, 0}, {26, 2, 0}, {25, 2, 0}, {20, 2, 0}, {21, 2, 0}}},
    };
    vrtest::BusRecorder store;
    vrtest::bus_record(&store, 23, {QBPMSG_DATA_CFG});
    for (const auto& c : cases) {
        CF_CO_init();
        g_sdb_status.alm_week_low = 100;
        g_sdb_status.alm_query_mask = 0x55;
        g_sdb_alm_Exist = 0x66;
        memset(g_sdb_AlmanacWeekToa, 0, sizeof g_sdb_AlmanacWeekToa);
        memset(g_sdb_AlmStored, 0, sizeof g_sdb_AlmStored);
        memset(g_sdb_AlmanacSvconfigHealth, 0, sizeof g_sdb_AlmanacSvconfigHealth);
        g_sdb_AlmStoreIntervalCounter = 7;
        for (uint16_t prn = 1; prn <= 32; prn++)
            Ac[prn - 1].w[4] = prn;   // SV ID
        memset(g_db_almErase, 0, sizeof g_db_almErase);
        Ac_candidates[0].w[4] = Ac_candidates[1].w[4] = Ac_temp.w[4] = 3;
        nav_core_calls_reset();
        ASSERT_EQ(SDB_DB_Clear(c.bits), 0);
        Requests sent;
        for (const auto& m : vrtest::bus_drain(23))
            sent.push_back({m[3], m[4], m[5]});
        EXPECT_EQ(sent, c.requests) << std::hex << c.bits;
        EXPECT_EQ(CF_CO_data.eph_erase_mask, (c.bits & 0x01) ? 0x7FFFFFFFu : 0u);
        EXPECT_EQ(CF_CO_data.alm_erase_mask, (c.bits & 0x02) ? 0x7FFFFFFFu : 0u);
        const bool alm = (c.bits & 0x02) != 0;
        // Every slot logs reason 2, the candidates and scratch record none.
        for (uint32_t w : g_db_almErase)
            EXPECT_EQ(w, alm ? 0x02020202u : 0u) << std::hex << c.bits;
        for (const SDB_AlmRecord* r : {&Ac[0], &Ac_candidates[0], &Ac_candidates[1], &Ac_temp})
            EXPECT_EQ(r->w[4], alm ? 0 : r == &Ac[0] ? 1 : 3) << std::hex << c.bits;
        EXPECT_EQ(g_sdb_status.alm_week_low, alm ? 0xFFFF : 100);
        EXPECT_EQ(g_sdb_status.alm_query_mask, alm ? 0u : 0x55u);
        EXPECT_EQ(g_sdb_alm_Exist, alm ? 0u : 0x66u);
        EXPECT_EQ(g_sdb_AlmStoreIntervalCounter, alm ? 0 : 7);
        for (int k = 0; k < 33; k++)
            EXPECT_EQ(g_sdb_AlmanacWeekToa[k], alm ? 0xFFFF : 0) << k;
        for (int k = 0; k < 32; k++)
            EXPECT_EQ(g_sdb_AlmStored[k], alm ? 0xFFFF : 0) << k;
        EXPECT_EQ(g_sdb_AlmanacSvconfigHealth[0], 0);
        for (int prn = 1; prn <= 32; prn++)
            EXPECT_EQ(g_sdb_AlmanacSvconfigHealth[prn], alm ? 0x01FF : 0) << prn;
    }
}

// After a time jump: the monitoring record is requested, the page stored again, every ephemeris read back;
// under bit 0x400 the extended-ephemeris order follows the first rebuild
// and the self-prediction order the second, for the missing satellites.
TEST_F(Core, TimeEvent) {
    for (uint16_t flags : {0x0404, 0x0004}) {
        SetUp();
        Put(0, 3, kTow);
        Put(1, 4, kTow);
        CF_AL_data.sdb_flags = flags;
        CF_CO_data.eph_read_mask = 0;
        CF_CO_data.flags |= CF_CO_ITEM_PENDING;   // keeps the read order pending
        g_sdb_status.eph_query_mask = 0xFFFFFFFFu;
        nav_core_calls_reset();
        vrtest::BusRecorder store;
        vrtest::bus_record(&store, 23, {QBPMSG_DATA_CFG});
        SDB_DB_TimeEventHandler();
        EXPECT_TRUE(g_navCoreCalls.empty()) << flags;
        // The monitoring record's read request.
        std::vector<Msg> reads;
        for (const auto& m : vrtest::bus_drain(23))
            if (m[3] == 19)
                reads.push_back(m);
        ASSERT_EQ(reads.size(), 1u) << flags;
        EXPECT_EQ(reads[0], Msg({0x020B, 3, 5, 19, 0, 0, 38, 0})) << flags;
        EXPECT_EQ(CF_CO_data.eph_read_mask, 0xFFFFFFFFu);
        const uint32_t have = (1u << 2) | (1u << 3);
        EXPECT_EQ(g_sdb_ephe_Exist, have);
        if (flags & 0x400) {
            ASSERT_EQ(g_orders.size(), 2u);
            EXPECT_EQ(g_orders[0], std::make_tuple(1, ~have, kWeek, kTow + 16));
            EXPECT_EQ(g_orders[1], std::make_tuple(3, ~have, kWeek, kTow + 16));
        } else {
            EXPECT_TRUE(g_orders.empty());
        }
        CF_CO_data.flags &= (uint16_t)~CF_CO_ITEM_PENDING;
        CF_CO_data.eph_read_mask = 0;
    }
}

// The almanac query and the suspect mask are the owning modules'; an
// unchanged suspect mask is not stored again.
TEST_F(Core, AlmanacQueryAndSuspectMask) {
    sdb_alm_RecordInit(&Ac[6], 0);
    EXPECT_EQ(SDB_QueryAlm(0), -1);
    EXPECT_EQ(SDB_QueryAlm(7), -9);   // an empty record
    // A changed mask goes to flash as a section 26 write.
    vrtest::BusRecorder store;
    vrtest::bus_record(&store, 23, {QBPMSG_DATA_CFG});
    struct Case {
        uint32_t mask;
        bool stored;
    } cases[] = {{0x10, true}, {0x10, false}, {0, true}};
    sdb_svsuspect_Init();
    sdb_svsuspect_SetMask(0x3);
    EXPECT_EQ(DB_getMaskSuspect(), 0x3u);
    for (const auto& c : cases) {
        DB_setMaskSuspect(c.mask);
        const auto sent = vrtest::bus_drain(23);
        ASSERT_EQ(sent.size(), c.stored ? 1u : 0u) << c.mask;
        if (c.stored) {
            EXPECT_EQ(sent[0][3], 26);
            EXPECT_EQ(sent[0][4], 0x1001);
            EXPECT_EQ(qbp_get32(sent[0].data(), 10), c.mask);
        }
        EXPECT_EQ(DB_getMaskSuspect(), c.mask);
    }
}

int g_rawCalls;
int RawHandler(QbpMsg*) {
    g_rawCalls++;
    return 5;
}

// The programming interface's subframe path is the intake's.
TEST_F(Core, SubframePathForwardsToTheIntake) {
    uint32_t words[10] = {0};
    struct Case {
        uint16_t prn, sf_id;
    } cases[] = {{0, 1}, {33, 2}, {5, 9}, {5, 1}};
    for (const auto& c : cases) {
        SDB_SF_input a;
        memset(&a, 0, sizeof a);
        a.prn = c.prn;
        a.sf_id = c.sf_id;
        a.words = words;
        a.fit_s = a.age_s = 0xFFFFFFFFu;
        SDB_SF_input b = a;
        const int16_t want = sdb_Subframe(&a);
        EXPECT_LT(want, 0);
        EXPECT_EQ(SDB_Subframe(&b), want) << c.prn << " " << c.sf_id;
    }
    uint16_t msg[4] = {QBPMSG_RAW_NAVBITS, 0, 1, 0};
    g_rawCalls = 0;
    EXPECT_EQ(SDB_rawdata(msg), 0);
    RAWDATA_interface.rawdata_handler = RawHandler;
    EXPECT_EQ(SDB_rawdata(msg), 0);
    RAWDATA_interface.rawdata_handler = nullptr;
    EXPECT_EQ(g_rawCalls, 1);
    EXPECT_EQ(SDB_ccDataCheck(), 0);
}

}  // namespace
