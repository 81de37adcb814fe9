// Persistence of the satellite database through the real storable
// application on a flash image in the test's folder: ephemerides, almanacs,
// UTC and ionosphere, integrity tables, configuration code table, suspect
// and monitoring records are stored, the engine and the storage are started
// again, the start-up ordering reads everything back, and the restored
// state equals the one stored.
#include "../../storage/tests/sapp_fixture.h"

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "nav_config.h"
#include "navmsg_encode.h"
#include "page25_words.h"
#include "qposlib.h"
#include "rinex_nav.h"
#include "sdb_accept.h"
#include "sdb_alm.h"
#include "sdb_core.h"
#include "sdb_ephe.h"
#include "sdb_int.h"
#include "sdb_pool.h"
#include "sdb_restore.h"
#include "sdb_sf.h"
#include "sdb_svconfig.h"
#include "sdb_utc.h"
#include "station_setup.h"
#include "ud_tm.h"

namespace {

typedef std::vector<uint16_t> Words;
const uint16_t kWeek = 1590;
const uint32_t kTowMs = 345600u * 1000u + 1800000u;

// The healthy ephemerides of brdc1820.10n with toe 345600 s, one per PRN.
std::vector<vr_gnss::RinexEph> Ephemerides() {
    return vr_gnss::HealthyEphemerides(std::string(VR_SHARED_DIR) + "/data/gnss/brdc1820.10n", 345600.0);
}

// Three broadcast subframes of the ephemeris encoded into a pool record.
SDB_EpheRecord* Load(const vr_gnss::NavEphParams& p) { return vr_gnss::EncodeEphemeris(p, 345600); }

void SetTime(uint16_t week, uint32_t tow_ms) { vr_gnss::SetCurrentTime(week, tow_ms, 100000); }

// Engine state as at start (what the navigation start-up initialises for
// the database and the start-up ordering).
void EngineStart() {
    memset(g_sdb_AlmanacSvconfigHealth, 0, sizeof g_sdb_AlmanacSvconfigHealth);
    SDB_Init(0);
    SDB_DB_init();
    sdb_accept_Init();
    SDB_INT_init();
    CF_CO_init();
    CF_AL_data.sdb_flags = 0xFFFFu & ~0x0400u;
    g_sdb_EpheStoreBufferFree = 1;
    g_sdb_AlmStoreBufferFree = 1;
}

// Bus port 3 on the test's task: the database's requests go out with
// sender port 3 and the storage's answers come back there.
QPOS_MSG_PORT g_navPort;
alignas(4) uint16_t g_navSub[16];

void BindNavPort() {
    QPOS_InitPort(&g_navPort, 0x0002, &sapptest::tClient);
    QBP_SetSubsQbpPort(QBP_PORT_NAV, &g_navPort);
    const uint16_t ids[] = {QBPMSG_DATA_CFG_RESPONSE,  QBPMSG_DATA_P2P_RESPONSE, QBPMSG_SDB_RTM_DATA,
                            QBPMSG_SDB_UTC_DATA,       QBPMSG_SDB_IONO_DATA,     QBPMSG_SDB_SVCODE_DATA,
                            QBPMSG_SDB_SVSUSPECT_DATA, QBPMSG_SDB_INTEGRITY_CONFIG};
    const uint16_t n = (uint16_t)(sizeof ids / sizeof ids[0]);
    QBP_InitQbpMsg(g_navSub, (uint16_t)(3 + n), QBPMSG_SUBSCRIBE, QBP_PORT_NAV);
    for (uint16_t k = 0; k < n; k++)
        g_navSub[3 + k] = ids[k];
    QBP_SendQbpMsg(g_navSub);
    // Peer-to-peer answers go to the first port that takes them: not the
    // storage fixture's own client port.
    static uint16_t unsub[4];
    QBP_InitQbpMsg(unsub, 4, QBPMSG_UNSUBSCRIBE, sapptest::kClientPort);
    unsub[3] = QBPMSG_DATA_P2P_RESPONSE;
    QBP_SendQbpMsg(unsub);
}

std::map<uint16_t, int> g_seen;   // ids handled at port 3

// Lets the storage run and hands its answers to the database as the
// navigation task does, until done() holds (at most `rounds` x 10 ms).
bool Serve(const std::function<bool()>& done, int rounds = 2000) {
    for (int k = 0; k < rounds; k++) {
        QPOS_Delay(10);
        sapptest::drain();
        while (QBP_IsMsgAvailable(QBP_PORT_NAV) == 0) {
            if (QBP_IsQbpMsg(QBP_PORT_NAV) != 0) {
                QBP_GetMsg(QBP_PORT_NAV);
                continue;
            }
            uint16_t* m = QBP_GetQbpMsg(QBP_PORT_NAV);
            if (m == nullptr)
                break;
            g_seen[m[0]]++;
            if (m[0] == QBPMSG_DATA_P2P_RESPONSE)
                CF_CO_p2pMessageHandler(m);
            else if (m[0] == QBPMSG_SDB_INTEGRITY_CONFIG)
                SDB_INT_ProcessConfig(m);
            else
                SDB_main(m);
        }
        if (done())
            return true;
    }
    return false;
}

// What the database keeps across a restart.
struct Snapshot {
    std::map<uint16_t, Words> ephemerides;   // by PRN
    uint32_t ephe_exist = 0;
    std::map<uint16_t, Words> almanacs;      // by PRN
    uint32_t alm_exist = 0;
    Words svcode, suspect, rtm_prn, codes, integrity;
    SDB_UTC utc;
    SDB_IONO iono;
    uint16_t week_cycles = 0;

    static Snapshot Take() {
        Snapshot s;
        for (const auto& r : Ec)
            if (r.w[SDB_EW_PRN] >= 1 && r.w[SDB_EW_PRN] <= 32)
                s.ephemerides[r.w[SDB_EW_PRN]] = Words(r.w, r.w + SDB_EPHE_RECORD_WORDS);
        s.ephe_exist = g_sdb_ephe_Exist;
        for (uint16_t prn = 1; prn <= 32; prn++)
            if (sdb_alm_SvId(&Ac[prn - 1]) == prn)
                s.almanacs[prn] = Words(Ac[prn - 1].w, Ac[prn - 1].w + SDB_ALM_RECORD_WORDS);
        s.alm_exist = g_sdb_alm_Exist;
        s.svcode = Words(sdb_qbp_SvCodeMsg + 6, sdb_qbp_SvCodeMsg + SDB_SVCODE_MSG_WORDS);
        s.suspect = Words(sdb_qbp_SvSuspectMsg + 6, sdb_qbp_SvSuspectMsg + SDB_SVSUSPECT_MSG_WORDS);
        s.rtm_prn = Words(g_sdb_IcdUraHealthAlert + SDB_RTM_PRN(1), g_sdb_IcdUraHealthAlert + SDB_RTM_PRN(33));
        for (uint16_t prn = 1; prn <= 32; prn++)
            s.codes.push_back((uint16_t)((g_sdb_AlmanacSvconfigHealth[prn] >> 9) & 7u));
        s.integrity = Words(SDB_INT_data.msg + SDB_INT_W_HEALTH, SDB_INT_data.msg + SDB_INT_MSG_WORDS);
        s.utc = db.utc;
        s.iono = db.iono;
        s.week_cycles = db.week_cycles;
        return s;
    }
};

class Persist : public sapptest::SappTest {};

TEST_F(Persist, EverythingStoredComesBackAfterARestart) {
    const auto eph = Ephemerides();
    ASSERT_GE(eph.size(), 20u);

    // ---- first run: learn, store
    Snapshot stored;
    uint32_t pool_prns = 0;
    run([&] {
        BindNavPort();
        EngineStart();
        SetTime(kWeek, kTowMs);
        for (const auto& e : eph) {
            SDB_EpheRecord* r = Load(vr_gnss::ParamsFromRinex(e));
            ASSERT_NE(r, nullptr) << e.prn;
            pool_prns |= 1u << (e.prn - 1);
        }
        // Configuration codes from page 25 (seven equal pages) and each
        // ephemeris's orbital plane as the reference.
        uint8_t fields[33] = {};
        for (int prn = 1; prn <= 32; prn++)
            fields[prn] = (uint8_t)(prn % 5 == 0 ? 2 : 1);
        const Page25Words page(fields);
        for (int n = 0; n < 7; n++)
            sdb_svconfig_Encode(page.w, 0);
        for (auto& r : Ec) {
            SDB_SfWords sf[3];
            const uint16_t prn = r.w[SDB_EW_PRN];
            if (prn == 0 || sdb_ephe_Decode(sf, &r) != prn)
                continue;
            SDB_EpheDecoded d;
            memset(&d, 0, sizeof d);
            sdb_ephe_Decode2(&d, sf, &r);
            d.prn = (int16_t)prn;
            d.week_toe = kWeek;
            ASSERT_EQ(db_svtype_check(&d), 1) << prn;
        }
        sdb_svconfig_Store();
        DB_setMaskSuspect(0x80400011u);
        // Monitoring words of a few PRNs, one changed.
        g_sdb_IcdUraHealthAlert[SDB_RTM_PRN(1)] = 0x2233;
        g_sdb_IcdUraHealthAlert[SDB_RTM_PRN(17)] = 0x7A0F;
        g_sdb_IcdUraHealthAlert[SDB_RTM_PRN(32)] = 0x0009;
        qbp_put32(g_sdb_IcdUraHealthAlert, SDB_RTM_CHANGED, 1u << 16);
        sdb_rtm_Store();
        // UTC and ionosphere of a broadcast page (values exact in QBP doubles).
        db.utc.rx_week = kWeek;
        db.utc.rx_tow_s = 345000;
        db.utc.dt_ls = 15;
        db.utc.tot = 405504;
        db.utc.wn_t = 46;
        db.utc.wn_lsf = 105;
        db.utc.dn = 7;
        db.utc.dt_lsf = 15;
        db.utc.a0 = -3.0 * std::ldexp(1.0, -30);
        db.utc.a1 = -5.0 * std::ldexp(1.0, -50);
        db.utc.source = 0;
        db.iono.rx_week = kWeek;
        db.iono.rx_tow_s = 345000;
        const double alpha[4] = {1.2107e-08, 1.4901e-08, -5.9605e-08, -1.1921e-07};
        const double beta[4] = {96256.0, 114688.0, -65536.0, -524288.0};
        // The coefficients as a QBP double holds them.
        for (int k = 0; k < 4; k++) {
            uint16_t q[3];
            QPOSLIB_DBL_dbl2qbp(q, alpha[k]);
            db.iono.alpha[k] = QPOSLIB_DBL_qbp2dbl(q);
            db.iono.beta[k] = beta[k];
        }
        db.iono.source = 0;
        SDB_StoreUtc();
        SDB_StoreIono();
        // Integrity classes of a few satellites in the three kinds.
        SDB_INT_clear(1);
        SDB_INT_SetHealthStatus(3, 0, 4);
        SDB_INT_SetUraStatus(17, 1, 0);
        SDB_INT_SetAlertStatus(32, 2, 3);
        SDB_INT_SetHealthStatus(130, 2, 1);
        SDB_INT_StoreState();
        // Almanacs of the satellites (each its own orbit at toa 319488 s),
        // confirmed and with a resolved week, queued for flash.
        for (const auto& e : eph) {
            vr_gnss::AlmParams a = vr_gnss::AlmanacFromEph(vr_gnss::ParamsFromRinex(e), 78 * 4096.0);
            uint32_t d[10], w[10];
            vr_gnss::EncodeAlmanacPageData(a, 5, 1000, d);
            vr_gnss::WordsFromData(d, w);
            SDB_AlmRecord& r = Ac[e.prn - 1];
            sdb_alm_RecordInit(&r, 0);
            ASSERT_EQ(sdb_alm_Encode((uint16_t)(0x40 | e.prn), kWeek, 78, &r, w, 0), 0);
            r.w[SDB_AW_STATE] = 0x13;
            r.w[SDB_AW_COUNT_ID] = (uint16_t)((4 << 8) | 0x40 | e.prn);
            ASSERT_EQ(sdb_alm_Store((uint16_t)e.prn, 0), 0) << e.prn;
        }
        // Every accepted ephemeris was queued for flash; one acknowledged
        // write after the other.
        ASSERT_FALSE(SDB_isEphStoreQueueEmpty());
        if (g_sdb_EpheStoreBufferFree)
            (void)sdb_ephe_qbp_QueueStore();
        ASSERT_TRUE(Serve([] {
            for (const SDB_AlmRecord* q : g_sdb_AlmStoreQueue)
                if (q != nullptr)
                    return false;
            return SDB_isEphStoreQueueEmpty() && g_sdb_EpheStoreBufferFree && g_sdb_AlmStoreBufferFree;
        }));
        (void)Serve([] { return false; }, 50);   // the writes without answer
        stored = Snapshot::Take();
    });
    EXPECT_EQ(stored.ephemerides.size(), eph.size());
    EXPECT_EQ(g_seen[QBPMSG_DATA_CFG_RESPONSE], 2 * (int)eph.size());   // ephemerides and almanacs
    EXPECT_EQ(stored.almanacs.size(), eph.size());

    // ---- second run: the engine starts from nothing and reads back
    Snapshot restored;
    g_seen.clear();
    run([&] {
        BindNavPort();
        EngineStart();
        db.week_cycles = 0;
        ASSERT_TRUE(Ec[0].w[SDB_EW_PRN] == 0 && g_sdb_ephe_Exist == 0);
        ASSERT_EQ(SDB_INT_data.msg[SDB_INT_W_HEALTH], SDB_INT_DEFAULT_WORD);
        SetTime(kWeek, kTowMs + 600000u);
        CF_CO_AppMsgHandler(QBPMSG_INFO_STARTED);
        CF_CO_data.eph_read_mask = 0xFFFFFFFFu;
        CF_CO_P2POrder();
        ASSERT_TRUE(Serve([] {
            return !(CF_CO_data.flags & CF_CO_ITEM_PENDING) && CF_CO_data.eph_read_mask == 0 &&
                   CF_CO_data.alm_read_mask == 0 && g_seen.count(QBPMSG_SDB_SVSUSPECT_DATA);
        }));
        restored = Snapshot::Take();
    });

    for (uint16_t id : {QBPMSG_SDB_RTM_DATA, QBPMSG_SDB_UTC_DATA, QBPMSG_SDB_IONO_DATA, QBPMSG_SDB_SVCODE_DATA,
                        QBPMSG_SDB_SVSUSPECT_DATA, QBPMSG_SDB_INTEGRITY_CONFIG})
        EXPECT_EQ(g_seen[id], 1) << std::hex << id;
    EXPECT_EQ(g_seen[QBPMSG_DATA_P2P_RESPONSE], 64);   // 32 almanacs, 32 ephemerides

    EXPECT_EQ(restored.ephemerides, stored.ephemerides);
    EXPECT_EQ(restored.ephe_exist, pool_prns);
    EXPECT_EQ(restored.almanacs, stored.almanacs);
    EXPECT_EQ(restored.alm_exist, pool_prns);
    EXPECT_EQ(restored.svcode, stored.svcode);
    EXPECT_EQ(restored.codes, stored.codes);
    EXPECT_EQ(restored.suspect, stored.suspect);
    EXPECT_EQ(restored.integrity, stored.integrity);
    EXPECT_NE(stored.integrity, Words(stored.integrity.size(), SDB_INT_DEFAULT_WORD));
    EXPECT_EQ(SDB_INT_data.flags & SDB_INT_F_LOADED, SDB_INT_F_LOADED);
    EXPECT_EQ(restored.rtm_prn, stored.rtm_prn);
    EXPECT_EQ(restored.week_cycles, 1);   // weeks 1590 of the references
    const SDB_UTC& a = restored.utc;
    const SDB_UTC& b = stored.utc;
    EXPECT_EQ(std::make_tuple(a.rx_tow_s, a.rx_week, a.dt_ls, a.tot, a.wn_t, a.wn_lsf, a.dn, a.dt_lsf, a.a0, a.a1,
                              a.source),
              std::make_tuple(b.rx_tow_s, b.rx_week, b.dt_ls, b.tot, b.wn_t, b.wn_lsf, b.dn, b.dt_lsf, b.a0, b.a1,
                              b.source));
    EXPECT_EQ(a.source, 0);
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(restored.iono.alpha[k], stored.iono.alpha[k]) << k;
        EXPECT_EQ(restored.iono.beta[k], stored.iono.beta[k]) << k;
    }
    EXPECT_EQ(restored.iono.source, 0);
    EXPECT_EQ(restored.iono.rx_week, kWeek);
}

}  // namespace
