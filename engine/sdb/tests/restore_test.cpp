// Database restore handlers: UTC and ionosphere read-backs by source and
// storage switches, store acknowledgements, the monitoring record echo
// through the database's dispatch, and ephemerides and almanacs put into
// the pools.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "agps_interface.h"
#include "nav_config.h"
#include "navmsg_encode.h"
#include "qbp_bus.h"
#include "qposlib.h"
#include "rinex_nav.h"
#include "sdb_accept.h"
#include "sdb_alm.h"
#include "sdb_core.h"
#include "sdb_pool.h"
#include "sdb_restore.h"
#include "sdb_svconfig.h"
#include "sdb_utc.h"
#include "station_setup.h"
#include "ud_tm.h"
#include "vr_bus_recorder.h"

namespace {

typedef std::vector<uint16_t> Msg;
const uint16_t kRecPort = 24;
vrtest::BusRecorder g_rec;

int g_agUtc, g_agIono, g_agRtm, g_agEphe;
int AgUtc() { return ++g_agUtc, 0; }
int AgIono() { return ++g_agIono, 0; }
int AgRtm() { return ++g_agRtm, 0; }
int AgEphe(const void*, int16_t kind) { return g_agEphe = 100 + kind, 0; }

class Restore : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        vrtest::bus_record(&g_rec, kRecPort,
                           {QBPMSG_DATA_CFG, QBPMSG_SDB_UTC, QBPMSG_SDB_IONO, QBPMSG_ASSERT});
        SDB_Init(0);
        SDB_DB_init();
        sdb_accept_Init();
        CF_CO_init();
        Drain();
        memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
        EXT_AG_interface.AG_utcParameters = AgUtc;
        EXT_AG_interface.AG_ionoParameters = AgIono;
        EXT_AG_interface.AG_rtmData = AgRtm;
        EXT_AG_interface.AG_newEphemeris = AgEphe;
        g_agUtc = g_agIono = g_agRtm = g_agEphe = 0;
        UD_TM_data.current.week = 1590;
        UD_TM_data.current.tow_ms = (345600u + 1800u) * 1000u;
    }
    void TearDown() override {
        memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
        CF_AL_data.sdb_flags = 0;
        UD_TM_data.current.week = UD_TM_WEEK_UNKNOWN;
        UD_TM_data.current.tow_ms = UD_TM_TOW_UNKNOWN;
    }
    static std::vector<Msg> Drain(uint16_t id = 0) {
        std::vector<Msg> out;
        for (const auto& m : vrtest::bus_drain(kRecPort))
            if (id == 0 || m[0] == id)
                out.push_back(m);
        return out;
    }
};

// Section 20 and 21 read-backs: source 0 needs bit 0x2000 (UTC) or 0x8000
// (ionosphere), source 1 bit 0x1000 or 0x4000, other sources are taken
// always; accepted data are decoded, published and reported to assistance.
// A UTC section with zero reception week and time is empty.
TEST_F(Restore, UtcAndIonosphereReadBacks) {
    struct Case {
        uint16_t source;
        uint16_t flags;
        bool utc, iono;
    } cases[] = {
        {0, 0x2000, true, false}, {0, 0x8000, false, true}, {0, 0x1000 | 0x4000, false, false},
        {1, 0x1000, true, false}, {1, 0x4000, false, true}, {1, 0xA000, false, false},
        {2, 0, true, true},       {7, 0, true, true},       {0, 0xF000, true, true},
    };
    SDB_DB_init();
    const SDB_UTC defaults = db.utc;
    for (const auto& c : cases) {
        SDB_DB_init();
        Drain();
        g_agUtc = g_agIono = 0;
        CF_AL_data.sdb_flags = c.flags;
        uint16_t utc[24];
        QBP_InitQbpMsg(utc, 24, QBPMSG_SDB_UTC_DATA, 7);
        utc[3] = 20;
        utc[7] = 1591;
        qbp_put32(utc, 8, 61440);
        QPOSLIB_DBL_dbl2qbp(utc + 10, 5.0 * std::ldexp(1.0, -30));
        QPOSLIB_DBL_dbl2qbp(utc + 13, std::ldexp(1.0, -50));
        qbp_put32(utc, 16, 147456);
        utc[18] = 18, utc[19] = 0x37, utc[20] = 137, utc[21] = 7, utc[22] = 18;
        utc[23] = c.source;
        uint16_t iono[34];
        QBP_InitQbpMsg(iono, 34, QBPMSG_SDB_IONO_DATA, 7);
        iono[3] = 21;
        iono[6] = 1591;
        iono[7] = c.source;
        qbp_put32(iono, 8, 61440);
        for (int k = 0; k < 8; k++)
            QPOSLIB_DBL_dbl2qbp(iono + 10 + 3 * k, (k + 1) * (k < 4 ? std::ldexp(1.0, -30) : 2048.0));
        SDB_main(utc);
        SDB_main(iono);
        const auto sent = Drain();
        EXPECT_EQ(db.utc.source, c.utc ? c.source : 2) << c.source << " " << std::hex << c.flags;
        EXPECT_EQ(db.utc.rx_week, c.utc ? 1591 : defaults.rx_week);
        EXPECT_EQ(db.utc.tot, c.utc ? 147456u : defaults.tot);
        EXPECT_EQ(db.utc.a0, c.utc ? 5.0 * std::ldexp(1.0, -30) : defaults.a0);
        EXPECT_EQ(db.iono.source, c.iono ? c.source : 2);
        EXPECT_EQ(db.iono.beta[3], c.iono ? 8 * 2048.0 : 0.0);
        EXPECT_EQ(g_agUtc, c.utc ? 1 : 0);
        EXPECT_EQ(g_agIono, c.iono ? 1 : 0);
        int utcMsgs = 0, ionoMsgs = 0;
        for (const auto& m : sent) {
            utcMsgs += m[0] == QBPMSG_SDB_UTC;
            ionoMsgs += m[0] == QBPMSG_SDB_IONO;
        }
        EXPECT_EQ(utcMsgs, c.utc ? 1 : 0) << c.source << " " << std::hex << c.flags;
        EXPECT_EQ(ionoMsgs, c.iono ? 1 : 0) << c.source << " " << std::hex << c.flags;

        // The empty section (week word and time 0) and a short message.
        SDB_DB_init();
        Drain();
        utc[7] = 0;
        qbp_put32(utc, 8, 0);
        SDB_main(utc);
        utc[7] = 1591;
        utc[2] = 20;
        SDB_main(utc);
        iono[2] = 30;
        SDB_main(iono);
        EXPECT_EQ(db.utc.source, 2);
        EXPECT_EQ(db.iono.source, 2);
        EXPECT_TRUE(Drain(QBPMSG_SDB_UTC).empty());
    }
}

// Store acknowledgements: written ephemeris (section 5) or almanac (6)
// frees its store message and sends the next queued record; a failed
// write or another section changes nothing.
TEST_F(Restore, StoreAcknowledgements) {
    Ec[3].w[SDB_EW_PRN] = 9;
    struct Case {
        uint16_t section, status;
        bool ephe_sent, alm_free;
    } cases[] = {{5, 1, true, false}, {5, 0, false, false}, {0x0105, 1, true, false},
                 {6, 1, false, true}, {6, 2, false, false}, {19, 1, false, false}};
    for (const auto& c : cases) {
        g_sdb_EpheStoreBufferFree = 0;
        g_sdb_AlmStoreBufferFree = 0;
        g_sdb_EpheStoreQueue[0] = &Ec[3];
        uint16_t ack[8];
        QBP_InitQbpMsg(ack, 8, QBPMSG_DATA_CFG_RESPONSE, 7);
        ack[3] = c.section;
        ack[4] = (uint16_t)(0x0100 | c.status);
        SDB_main(ack);
        const auto sent = Drain(QBPMSG_DATA_CFG);
        ASSERT_EQ(sent.size(), c.ephe_sent ? 1u : 0u) << c.section << " " << c.status;
        if (c.ephe_sent) {
            EXPECT_EQ(Msg(sent[0].begin(), sent[0].begin() + 6), Msg({0x020B, 3, 61, 5, 0x1101, 9}));
            EXPECT_EQ(g_sdb_EpheStoreBufferFree, 0);   // busy with the next record
        }
        EXPECT_EQ(g_sdb_AlmStoreBufferFree, c.alm_free ? 1 : 0);
        g_sdb_EpheStoreQueue[0] = nullptr;
    }
    Ec[3].w[SDB_EW_PRN] = 0;
}

// The monitoring record echo goes through the dispatch only when it holds
// the whole record: a shorter echo is not read beyond its end.
TEST_F(Restore, MonitoringEchoMustHoldTheWholeRecord) {
    for (uint16_t plen : {3 + 37, 3 + 38}) {
        sdb_rtm_Init();
        g_agRtm = 0;
        uint16_t echo[6 + SDB_RTM_WORDS];
        QBP_InitQbpMsg(echo, 6 + SDB_RTM_WORDS, QBPMSG_SDB_RTM_DATA, 7);
        echo[3] = 19;
        echo[6 + SDB_RTM_WEEK] = 1590;
        echo[6 + SDB_RTM_TOW16] = (uint16_t)(345600 / 16 + 100);
        echo[6 + SDB_RTM_PRN(32)] = 0x1111;
        echo[2] = plen;
        SDB_main(echo);
        const bool whole = plen == 3 + SDB_RTM_WORDS;
        EXPECT_EQ(g_sdb_IcdUraHealthAlert[SDB_RTM_PRN(32)], whole ? 0x1111 : 0) << plen;
        EXPECT_EQ(g_agRtm, whole ? 1 : 0) << plen;
    }
}

// The healthy ephemerides of brdc1820.10n with toe 345600 s, one per PRN.
std::vector<vr_gnss::RinexEph> Ephemerides() {
    return vr_gnss::HealthyEphemerides(std::string(VR_SHARED_DIR) + "/data/gnss/brdc1820.10n", 345600.0);
}

// The flash record of a broadcast ephemeris (its subframes through the
// intake's encoder); the pool is emptied again.
Msg EphemerisRecord(const vr_gnss::RinexEph& e) {
    const SDB_EpheRecord* r = vr_gnss::EncodeEphemeris(vr_gnss::ParamsFromRinex(e), 345600);
    if (r == nullptr)
        return Msg();
    const Msg record(r->w, r->w + SDB_EPHE_RECORD_WORDS);
    SDB_Init(0);
    sdb_accept_Init();
    g_sdb_ephe_Exist = 0;
    return record;
}

// Almanac record of PRN `prn` (week 1590, toa 319488 s, resolved week)
// holding the orbit of ephemeris `orbit`, with a confirmation count.
Msg AlmanacRecord(uint16_t prn, const vr_gnss::RinexEph& orbit, uint16_t count, uint16_t state = 0x13) {
    const uint16_t toa = 78;
    vr_gnss::AlmParams a = vr_gnss::AlmanacFromEph(vr_gnss::ParamsFromRinex(orbit), toa * 4096.0);
    a.prn = prn;
    uint32_t d[10], w[10];
    vr_gnss::EncodeAlmanacPageData(a, 5, 1000, d);
    vr_gnss::WordsFromData(d, w);
    SDB_AlmRecord r;
    sdb_alm_RecordInit(&r, 0);
    if (sdb_alm_Encode((uint16_t)(0x40 | prn), 1590, toa, &r, w, 0) != 0)
        return Msg();
    r.w[SDB_AW_STATE] = state;
    r.w[SDB_AW_COUNT_ID] = (uint16_t)((count << 8) | 0x40 | prn);
    return Msg(r.w, r.w + SDB_ALM_RECORD_WORDS);
}

int PoolRecords(uint16_t prn) {
    int n = 0;
    for (const auto& x : Ec)
        n += x.w[SDB_EW_PRN] == prn;
    return n;
}

uint8_t EpheRemoval(uint16_t prn) {
    return (uint8_t)(g_db_epheErase[sdb_prnByteWord(prn)] >> sdb_prnByteShift(prn));
}

// Ephemerides from flash: a real broadcast record goes back into the pool
// unchanged, raises the arrive event and tells the assistance feature (kind
// 0); a record that names no satellite has no slot.
TEST_F(Restore, EphemerisRecordIntoThePool) {
    const auto eph = Ephemerides();
    ASSERT_FALSE(eph.empty());
    const uint16_t prn = (uint16_t)eph[0].prn;
    const Msg record = EphemerisRecord(eph[0]);
    ASSERT_EQ(record.size(), (size_t)SDB_EPHE_RECORD_WORDS);
    EXPECT_EQ(SDB_PutEphe(record.data()), 0);
    int found = 0;
    for (const auto& x : Ec)
        if (x.w[SDB_EW_PRN] == prn) {
            found++;
            EXPECT_EQ(Msg(x.w, x.w + SDB_EPHE_RECORD_WORDS), record);
        }
    EXPECT_EQ(found, 1);
    EXPECT_EQ(g_sdb_ephe_Exist, 1u << (prn - 1));
    EXPECT_EQ(g_agEphe, 100);
    Msg none = record;
    none[SDB_EW_PRN] = 0;
    EXPECT_EQ(SDB_PutEphe(none.data()), -1);
    none[SDB_EW_PRN] = 40;
    EXPECT_EQ(SDB_PutEphe(none.data()), -1);
}

// Real orbits on both sides: an ephemeris from flash is dropped (reason 37)
// only when the PRN's almanac is confirmed (count 4 or more) and holds
// another satellite's orbit; an almanac from flash removes the PRN's
// ephemerides that contradict it (reason 38) and raises its arrive event,
// and one without a resolved week is dropped (reason 9).
TEST_F(Restore, EphemerisAndAlmanacChecks) {
    const auto eph = Ephemerides();
    ASSERT_GE(eph.size(), 2u);
    const vr_gnss::RinexEph& own = eph[0];
    const vr_gnss::RinexEph* other = nullptr;
    for (const auto& e : eph)
        if (e.prn != own.prn && !other)
            other = &e;
    ASSERT_NE(other, nullptr);
    const uint16_t prn = (uint16_t)own.prn;
    const Msg record = EphemerisRecord(own);
    struct Case {
        bool own_orbit;
        uint16_t count;
        bool kept;
    } ephe_cases[] = {{true, 4, true}, {false, 4, false}, {false, 3, true}, {true, 9, true}, {false, 9, false}};
    for (const auto& c : ephe_cases) {
        SDB_Init(0);
        memset(g_db_epheErase, 0, sizeof g_db_epheErase);
        const Msg alm = AlmanacRecord(prn, c.own_orbit ? own : *other, c.count);
        ASSERT_EQ(alm.size(), (size_t)SDB_ALM_RECORD_WORDS);
        memcpy(Ac[prn - 1].w, alm.data(), sizeof Ac[0].w);
        EXPECT_EQ(SDB_PutEphe(record.data()), 0);
        EXPECT_EQ(PoolRecords(prn), c.kept ? 1 : 0) << c.own_orbit << " " << c.count;
        EXPECT_EQ(EpheRemoval(prn), c.kept ? 0 : 37) << c.own_orbit << " " << c.count;
    }
    struct AlmCase {
        bool own_orbit;
        uint16_t state;
        bool ephe_kept, alm_kept;
    } alm_cases[] = {{true, 0x13, true, true}, {false, 0x13, false, true}, {false, 0x23, false, true},
                     {false, 0x03, true, false}};
    for (const auto& c : alm_cases) {
        SDB_Init(0);
        g_sdb_alm_Exist = 0;
        memset(g_db_epheErase, 0, sizeof g_db_epheErase);
        ASSERT_EQ(SDB_PutEphe(record.data()), 0);
        Drain();
        const Msg alm = AlmanacRecord(prn, c.own_orbit ? own : *other, 1, c.state);
        SDB_PutAlm(prn, alm.data());
        EXPECT_EQ(PoolRecords(prn), c.ephe_kept ? 1 : 0) << c.own_orbit << " " << c.state;
        EXPECT_EQ(EpheRemoval(prn), c.ephe_kept ? 0 : 38) << c.own_orbit << " " << c.state;
        EXPECT_EQ(Msg(Ac[prn - 1].w, Ac[prn - 1].w + SDB_ALM_RECORD_WORDS) == alm, c.alm_kept);
        EXPECT_EQ(g_sdb_alm_Exist, c.alm_kept ? 1u << (prn - 1) : 0u) << c.own_orbit << " " << c.state;
        EXPECT_EQ(Drain(QBPMSG_ASSERT).size(), c.alm_kept ? 0u : 1u);
    }
}

// An almanac for a PRN outside 1 to 32 changes no slot and is reported.
TEST_F(Restore, AlmanacForABadPrn) {
    std::vector<Msg> before;
    for (const auto& a : Ac)
        before.emplace_back(a.w, a.w + SDB_ALM_RECORD_WORDS);
    uint16_t rec[SDB_ALM_RECORD_WORDS];
    for (int k = 0; k < SDB_ALM_RECORD_WORDS; k++)
        rec[k] = (uint16_t)(0x1111 * (k % 7));
    rec[5] = 0x0030;
    for (uint16_t prn : {0, 33}) {
        SDB_PutAlm(prn, rec);
        EXPECT_EQ(Drain(QBPMSG_ASSERT).size(), 1u) << prn;
    }
    for (int k = 0; k < 32; k++)
        EXPECT_EQ(Msg(Ac[k].w, Ac[k].w + SDB_ALM_RECORD_WORDS), before[k]) << k;
    EXPECT_EQ(g_sdb_alm_Exist, 0u);
}

}  // namespace
