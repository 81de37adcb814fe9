// Entries of the satellite database that the navigation task calls: start,
// the default UTC and ionosphere block, the message dispatch and the work
// of one track epoch.
#include <cstring>

#include "qbp_msg.h"
#include "sdb_accept.h"
#include "sdb_calls.h"
#include "sdb_core.h"
#include "sdb_int.h"
#include "sdb_pool.h"
#include "sdb_rawdata.h"
#include "sdb_restore.h"
#include "sdb_sf.h"
#include "sdb_si.h"
#include "sdb_utc.h"

// Brings the database to its start state and then feeds it: the two init functions fill the shared
// tables, SDB_main routes one message by its id, and SDB_trackHandler runs the periodic work.
// Initialisation has to come before any message, because it wipes the ephemeris and almanac pools.
int16_t SDB_Init(uint16_t) {
    if (RAWDATA_interface.rawdata_init != nullptr)
        (void)RAWDATA_interface.rawdata_init();
    (void)db_initGeneric();
    sdb_rtm_Init();
    sdb_svcode_Init(0);
    sdb_svsuspect_Init();
    g_sdb_AlmanacSvconfigHealth[0] = 0xFFFFu;
    // The OR sets only the low nine bits; the upper seven keep their value.
    for (uint16_t prn = 1; prn <= SDB_PRN_MAX; prn++)
        g_sdb_AlmanacSvconfigHealth[prn] |= 0x01FFu;

    g_sdb_UraIndexMax = 14;
    g_sdb_FitPeriodModifier = 0;
    g_sdb_EpheIntervalQbpSend = 1;
    g_sdb_AlmIntervalQbpSend = 2;
    g_sdb_utcIonoIntervalQbpSend = 5;
    g_sdb_AlmanacValidHours = 2160;
    g_sdb_AlmanacValidCount = 4;
    g_sdb_EphePrnQbpSend = 1;
    g_sdb_AlmPrnQbpSend = 0;
    g_sdb_AlmIndex = 0;

    g_sdb_EpheMsgIndex = 0;
    for (auto& iod : g_sdb_status.iod)
        iod = 0xFFFFu;
    g_sdb_status.eph_query_mask = 0;
    g_sdb_status.alm_query_mask = 0;
    g_sdb_status.alm_week_low = 0xFFFFu;
    g_sdb_status.eph_week_high = 0xFFFFu;
    g_sdb_status.toe_newest = 0xFFFFu;

    for (auto& w : g_sdb_AlmanacWeekToa)
        w = 0xFFFFu;
    for (auto& k : g_sdb_AlmStored)
        k = 0xFFFFu;
    for (auto& k : g_sdb_UIStored)
        k = 0;
    for (auto& q : g_sdb_EpheStoreQueue)
        q = nullptr;

    memset(Ec, 0, sizeof Ec);
    // The pool is zeroed first, so PRN 0 keeps sdb_ephe_RecordInit from reporting erases; the call
    // is still needed to set the all-ones fields.
    for (auto& r : Ec)
        sdb_ephe_RecordInit(&r, SDB_RM_POOL_INIT);
    memset(Ac, 0, sizeof Ac);
    for (auto& a : Ac)
        sdb_alm_RecordInit(&a, 1);
    for (auto& a : Ac_candidates)
        sdb_alm_RecordInit(&a, 0);
    sdb_alm_RecordInit(&Ac_temp, 0);
    sdb_ui_Init();
    return 0;
}

void SDB_DB_init(void) {
    memset(&db, 0, sizeof db);
    // Must follow the memset, which would clear it.
    db.week_cycles = 1;
    sdb_WeekReferencesInit();
    db_utc_loadDefaults();
    db_utc_Send();
    db_iono_loadDefaults();
    db_iono_Send();
}

void SDB_main(QbpMsg* msg) {
    if (msg == nullptr)
        return;
    switch (msg[0]) {
    case QBPMSG_SUBFRAME: {
        // An empty payload yields PRN 0, which the range test below drops.
        const uint16_t prn = (uint16_t)(qbp_plen(msg) >= 1 ? msg[3] & 0xFFu : 0u);
        // The check and batch run only when buffering returns 0, and the pointers are reset after
        // the batch.
        if (prn >= 1 && prn <= SDB_PRN_MAX && SDB_msgBuffering(msg) == 0) {
            (void)SDB_ccDataCheck();
            (void)SDB_subframeBatch();
            SDB_resetSubframePtrs();
        }
        break;
    }
    case QBPMSG_RAW_NAVBITS:
        (void)SDB_rawdata(msg);
        break;
    case QBPMSG_DATA_CFG_RESPONSE:
        (void)SDB_AppProfHandler(msg);
        break;
    case QBPMSG_SDB_RTM_DATA:
        // Three payload words precede the record, hence the 3; a shorter message is dropped rather
        // than read past its end.
        if (qbp_plen(msg) >= 3 + SDB_RTM_WORDS)   // the whole record from byte 12
            (void)SDB_PutRtm(msg + 6);
        break;
    case QBPMSG_SDB_UTC_DATA:
        (void)SDB_PutUtc(msg);
        break;
    case QBPMSG_SDB_IONO_DATA:
        SDB_PutIono(msg);
        break;
    case QBPMSG_SDB_SVCODE_DATA:
        (void)SDB_PutSvcode(msg);
        break;
    case QBPMSG_SDB_SVSUSPECT_DATA:
        (void)SDB_PutSvsuspect(msg);
        break;
    default:   // acquisition success and every other id: nothing
        break;
    }
}

void SDB_trackHandler(void) {
    (void)SDB_Background();
    SI_Track();
    // Counts its calls to space out the stores, so call this handler once per epoch.
    SDB_INT_Track();
}
