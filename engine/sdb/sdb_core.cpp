// Satellite database core: records, settings and per-satellite bookkeeping,
// the programming interface over the ephemeris pool and the presence events.
#include "sdb_core.h"

#include "aiding_orders.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "rm_sv.h"
#include "sdb_rawdata.h"
#include "sdb_accept.h"
#include "sdb_pool.h"
#include "sdb_sf.h"
#include "sdb_int.h"
#include "sdb_si.h"
#include "ud_tm.h"

// Holds the database's shared state and drives its per-epoch work. SDB_Background rebuilds the
// ephemeris presence mask, derives the missing and expiring satellites from it, orders
// replacements, sends status and debug messages, counts ephemeris use and then runs the store and
// send queues. The presence events turn a change of a satellite's data into one notification,
// using the exist masks as memory. Clearing and the time event act on the same pool, masks and
// counters, so their order against the mask resets matters. The remaining functions are thin
// entries into the pool, almanac and subframe modules.
SDB_EpheRecord Ec[SDB_EPHE_POOL];

uint16_t g_sdb_UraIndexMax = 14;
int16_t g_sdb_FitPeriodModifier = 0;
uint16_t g_sdb_AlmIntervalQbpSend = 2;
uint16_t g_sdb_utcIonoIntervalQbpSend = 5;
uint16_t g_sdb_AlmanacValidHours = 2160;
uint16_t g_sdb_AlmanacValidCount = 4;
uint16_t g_sdb_AlmPrnQbpSend = 0;
uint16_t g_sdb_AlmIndex = 0;

SDB_STATUS g_sdb_status;

uint32_t g_sdb_ephe_Exist;
uint32_t g_sdb_alm_Exist;
// Entry 0 is not a satellite: it is the threshold, 16, that SDB_Background compares entries 1 to
// 32 with.
uint32_t g_db_epheTimeLeft[SDB_PRN_MAX + 1] = {16};
uint32_t g_db_epheEstimates[SDB_PRN_MAX + 1];
#define SDB_ONES4 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu
#define SDB_ONES32 SDB_ONES4, SDB_ONES4, SDB_ONES4, SDB_ONES4, SDB_ONES4, SDB_ONES4, SDB_ONES4, SDB_ONES4
// Indexed by PRN - 1, 0xFFFF meaning none. SDB_Background sends the table and then resets it, so
// an entry lasts for one pass.
uint16_t g_db_epheConfigTypeSrc[SDB_PRN_MAX] = {
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
// 33 entries: the macro gives 32 words of ones and the last initializer adds the one for PRN 32.
uint32_t g_sdb_ephe_TypeSrcToe_table[SDB_PRN_MAX + 1] = {SDB_ONES32, 0xFFFFFFFFu};
uint32_t g_db_epheErase[8];
uint32_t g_db_almErase[8];
uint16_t g_db_epheErased;
uint16_t g_db_almErased;
uint16_t g_sdb_AlmStoreBufferFree;
uint16_t g_sdb_AlmStoreIntervalCounter;

// 0x0603 messages of the database: id, sender port 3, payload length, sub-id.
#define SDB_DBG_HEADER(words, sub) QBPMSG_DEBUG_DATA, QBP_PORT_NAV, (words) - 3, (sub)
// The payload length leaves out the three header words but counts the sub-id in word 3, so the
// data starts at word 4.
uint16_t g_sdb_dbgEpheErase[SDB_DBG_ERASE_WORDS] = {SDB_DBG_HEADER(SDB_DBG_ERASE_WORDS, 16)};
uint16_t g_sdb_dbgChanged[SDB_DBG_CHANGED_WORDS] = {SDB_DBG_HEADER(SDB_DBG_CHANGED_WORDS, 17)};
uint16_t g_sdb_dbgAlmErase[SDB_DBG_ERASE_WORDS] = {SDB_DBG_HEADER(SDB_DBG_ERASE_WORDS, 18)};
uint16_t g_sdb_dbgTypeSrc[SDB_DBG_TYPESRC_WORDS] = {SDB_DBG_HEADER(SDB_DBG_TYPESRC_WORDS, 19)};
uint16_t g_sdb_dbgEspErase[SDB_DBG_ESP_WORDS] = {SDB_DBG_HEADER(SDB_DBG_ESP_WORDS, 20)};
uint16_t g_sdb_dbgSummary[SDB_DBG_SUMMARY_WORDS] = {SDB_DBG_HEADER(SDB_DBG_SUMMARY_WORDS, 32)};

// Ephemeris status message 0x021D (20 bytes).
#define SDB_EPHE_STATUS_WORDS 10
// Payload: week in word 3, TOW in 4-5, missing mask in 6-7, expiring mask in 8-9, which makes the
// 7 words given here.
uint16_t g_sdb_EpheStatusMsg[SDB_EPHE_STATUS_WORDS] = {QBPMSG_SDB_EPHEMERIS_STATUS, QBP_PORT_NAV, 7};

int16_t SDB_GetEphe(SDB_EpheDecoded* decoded, uint16_t prn) {
    SDB_EpheRecord* found = nullptr;
    return db_getEphe(decoded, prn, &found, (uint16_t)SDB_Q_ANY, (uint16_t)SDB_Q_AGE_ABS);
}

int16_t SDB_GetAlm(SDB_EpheDecoded* decoded, uint16_t prn) { return sdb_GetAlm(decoded, prn, 4); }

int16_t SDB_QueryEphe(uint16_t prn) {
    return sdb_ephe_Query(prn, SDB_Q_ANY, SDB_Q_AGE_ABS, 3) != nullptr ? 0 : -1;
}

// Unlike DB_getEphemerisEpoch, index 0 is accepted here and returns the expiry threshold.
uint32_t DB_getEpheTimeLeft(uint16_t index) {
    if (index > SDB_PRN_MAX)
        return 0;
    return g_db_epheTimeLeft[index];
}

uint32_t DB_getEphemerisEpoch(uint16_t prn) {
    if (prn < 1 || prn > SDB_PRN_MAX)
        return 0;
    return g_db_epheEstimates[prn];
}

uint32_t DB_getMaskEphemeris(void) { return g_sdb_ephe_Exist; }

int16_t SDB_QueryAlm(uint16_t prn) { return sdb_alm_Query(prn, 2); }

uint32_t DB_getMaskSuspect(void) { return sdb_svsuspect_GetMask(); }

// An unchanged mask returns early, which spares a flash write.
void DB_setMaskSuspect(uint32_t mask) {
    if (mask == sdb_svsuspect_GetMask())
        return;
    sdb_svsuspect_SetMask(mask);
    sdb_svsuspect_Store();
}

// Fires on the change from absent to present: with the bit already set, nothing is notified. The
// bit is set before the handlers run, so they see the satellite as present.
void db_checkEventEphemerisArrive(uint16_t prn) {
    if (prn < 1 || prn > SDB_PRN_MAX)
        return;
    const uint32_t bit = 1u << (prn - 1);
    if (g_sdb_ephe_Exist & bit)
        return;
    g_sdb_ephe_Exist |= bit;
    RM_SV_EphemerisEventHandler(prn);
    RM_AQ_checkAndUpdate(prn);
}

// Returns -1 for a PRN out of range or not marked present. The presence bit is left as it is;
// SDB_DB_Clear zeroes the whole mask after its calls.
int16_t db_checkEventEphemerisRemove(uint16_t prn) {
    if (prn < 1 || prn > SDB_PRN_MAX || !(g_sdb_ephe_Exist & (1u << (prn - 1))))
        return -1;
    RM_SV_LostEphemerisEventHandler(prn);
    return 0;
}

// Almanac arrival goes to the same two handlers as ephemeris arrival; only the exist mask that
// filters repeats is different.
void db_checkEventAlmanacArrive(uint16_t prn) {
    if (prn < 1 || prn > SDB_PRN_MAX)
        return;
    const uint32_t bit = 1u << (prn - 1);
    if (g_sdb_alm_Exist & bit)
        return;
    g_sdb_alm_Exist |= bit;
    RM_SV_EphemerisEventHandler(prn);
    RM_AQ_checkAndUpdate(prn);
}

void db_checkEventAlmanacRemove(uint16_t prn) {
    if (prn >= 1 && prn <= SDB_PRN_MAX && (g_sdb_alm_Exist & (1u << (prn - 1))))
        RM_SV_LostEphemerisEventHandler(prn);
}

// Collects erase reasons in the message itself until SDB_Background sends it: a PRN mask in words
// 4-5 and one reason byte per PRN from word 6. A second reason for the same PRN replaces the
// first.
void db_updateEspEraseMsg(uint16_t prn, uint16_t reason) {
    if (prn < 1 || prn > SDB_PRN_MAX)
        return;
    uint16_t* m = g_sdb_dbgEspErase;
    qbp_put32(m, 4, qbp_get32(m, 4) | (1u << (prn - 1)));
    const size_t k = 6 + 2 * (size_t)sdb_prnByteWord(prn);
    const int sh = sdb_prnByteShift(prn);
    qbp_put32(m, k, (qbp_get32(m, k) & ~(0xFFu << sh)) | ((uint32_t)(reason & 0xFFu) << sh));
}

// ------------------------------------------------------------ data orders

static void db_order(int extended, uint32_t missing, uint32_t expiring) {
    if (missing == 0 && expiring == 0)
        return;
    const uint32_t tow_ms = UD_TM_data.current.tow_ms;
    uint16_t week = UD_TM_data.current.week;
    // Without a known week and TOW no reference time can be formed, so nothing is ordered.
    if (tow_ms == UD_TM_TOW_UNKNOWN || week == UD_TM_WEEK_UNKNOWN)
        return;
    // The extended order uses the next 16 s boundary, the other one simply 16 s ahead. At TOW
    // 100000 ms that is 6 * 16 + 16 = 112 s against 116 s.
    uint32_t t = extended ? (tow_ms / 1000u / 16u) * 16u + 16u : tow_ms / 1000u + 16u;
    // Carries the time over the week end: 604799 + 16 = 604815 s becomes 15 s of the following
    // week.
    while (t > 604799u) {
        t -= 604800u;
        week++;
    }
    int (*update)(uint32_t, uint16_t, uint32_t) =
        extended ? EEOD_interface.EEOD_updateOrderList : ESPOD_interface.ESPOD_updateOrderList;
    // The update function is optional. When it is null the lists stay untouched, but the order
    // call below still runs.
    if (update != nullptr) {
        if (expiring != 0)
            (void)update(expiring, week, t);
        if (missing != 0)
            (void)update(missing, week, t);
    }
    CF_CO_P2POrder();
}

void db_eetp_Order(uint32_t missing, uint32_t expiring) { db_order(1, missing, expiring); }
void db_esp_Order(uint32_t missing, uint32_t expiring) { db_order(0, missing, expiring); }

// ------------------------------------------------------- per-epoch work

void sdb_SetUsed(uint32_t tracked) {
    for (uint16_t prn = 1; prn <= SDB_PRN_MAX; prn++) {
        if (!(tracked & (1u << (prn - 1))))
            continue;
        SDB_EpheRecord* r = sdb_ephe_Query(prn, 3, 0, 4);
        if (r == nullptr)
            continue;
        // The use counter is the low 10 bits of the word. It stops at 1023, since one more step
        // would spill into the upper six bits, which are kept.
        uint16_t n = r->w[SDB_EW_SIGNAL] & 0x3FFu;
        if (n >= 1023)
            continue;
        n++;
        r->w[SDB_EW_SIGNAL] = (uint16_t)((r->w[SDB_EW_SIGNAL] & 0xFC00u) | n);
        // The plane check runs at the fifth counted use of a broadcast record, so it is not
        // repeated on later epochs as the counter moves on.
        if (n != 5 || sdb_ephe_Type(r) != SDB_TYPE_BRDC)
            continue;
        SDB_SfWords sf[3];
        if (sdb_ephe_Decode(sf, r) != prn)
            continue;
        g_sdb_EphTmp.prn = (int16_t)prn;
        sdb_ephe_Decode2(&g_sdb_EphTmp, sf, r);
        // Only -1 leads to action; 0 and 1 leave the satellite's settings alone.
        if (db_svtype_check(&g_sdb_EphTmp) == -1) {
            db_setSvConfigValidity(prn, 1);
            if (ESPOD_interface.ESPOD_sendEspCmd != nullptr)
                (void)ESPOD_interface.ESPOD_sendEspCmd(6, (int32_t)(1u << (prn - 1)));
            db_updateEspEraseMsg(prn, 3);
        }
    }
}

int16_t SDB_Background(void) {
    uint32_t mask = 0;
    sdb_BuildMaskEphemeris();
    // If the mask can't be read, every satellite counts as missing, so the status message and the
    // orders ask for all of them.
    if (sdb_GetMaskEphemeris(&mask) != 0)
        mask = 0;
    uint32_t expiring = 0;
    // A satellite is expiring when it is present and its time left is at or below entry 0, so
    // missing and expiring never overlap.
    for (uint16_t prn = 1; prn <= SDB_PRN_MAX; prn++)
        if ((mask & (1u << (prn - 1))) && g_db_epheTimeLeft[prn] <= g_db_epheTimeLeft[0])
            expiring |= 1u << (prn - 1);
    // No status message goes out when all 32 ephemerides are present and none is expiring.
    if (expiring != 0 || mask != 0xFFFFFFFFu) {
        uint16_t* m = g_sdb_EpheStatusMsg;
        m[3] = UD_TM_data.current.week;
        qbp_put32(m, 4, UD_TM_data.current.tow_ms);
        qbp_put32(m, 6, ~mask);
        qbp_put32(m, 8, expiring);
        (void)QBP_RingSend(&QBP_epochRing, m);
    }
    if (CF_AL_data.sdb_flags & 0x400u) {
        db_eetp_Order(~mask, expiring);
        db_esp_Order(~mask, expiring);
    }
    // Read before the changed mask is sent and zeroed further down, because the summary needs
    // these bits.
    const uint32_t changed = qbp_get32(g_sdb_dbgChanged, 4);
    for (int j = 0; j < 8; j++) {
        uint32_t word = 0;
        for (int b = 0; b < 4; b++) {
            // Words run from high to low PRNs, bytes from low to high: j = 0 holds PRN 29 in the
            // low byte up to PRN 32 in the top byte, j = 7 holds PRN 1 to 4.
            const uint16_t prn = (uint16_t)(29 - 4 * j + b);
            const uint32_t bit = 1u << (prn - 1);
            const int16_t integrity = SDB_INT_GetIntegrityStatus(prn);
            // Status byte: integrity in bits 6-7 with -1 sent as 2, almanac present in bit 5,
            // changed in bit 4, data origin from bit 1 up, ephemeris present in bit 0.
            uint32_t v = (uint32_t)((integrity == -1 ? 2 : integrity) & 3) << 6;
            if (g_sdb_alm_Exist & bit)
                v |= 0x20u;
            if (changed & bit)
                v |= 0x10u;
            v |= (uint32_t)SDB_ORIGIN_TYPE(g_db_epheConfigTypeSrc[prn - 1]) << 1;
            if (mask & bit)
                v |= 0x01u;
            word |= v << (8 * b);
        }
        qbp_put32(g_sdb_dbgSummary, 4 + 2 * (size_t)j, word);
    }
    (void)QBP_RingSend(&QBP_epochRing, g_sdb_dbgSummary);
    for (int k = 0; k < SDB_PRN_MAX; k++)
        g_sdb_dbgTypeSrc[4 + k] = g_db_epheConfigTypeSrc[k];
    (void)QBP_RingSend(&QBP_epochRing, g_sdb_dbgTypeSrc);
    for (int k = 0; k < SDB_PRN_MAX; k++)
        g_db_epheConfigTypeSrc[k] = 0xFFFFu;
    if (qbp_get32(g_sdb_dbgChanged, 4) != 0) {
        (void)QBP_RingSend(&QBP_epochRing, g_sdb_dbgChanged);
        qbp_put32(g_sdb_dbgChanged, 4, 0);
    }
    // The flag asks for one message; the erase words are zeroed while being copied, so the next
    // message reports only newer erasures.
    if (g_db_epheErased == 1) {
        QBP_InitQbpMsg(g_sdb_dbgEpheErase, SDB_DBG_ERASE_WORDS, QBPMSG_DEBUG_DATA, QBP_PORT_NAV);
        g_sdb_dbgEpheErase[3] = 16;
        for (int j = 0; j < 8; j++) {
            qbp_put32(g_sdb_dbgEpheErase, 4 + 2 * (size_t)j, g_db_epheErase[j]);
            g_db_epheErase[j] = 0;
        }
        (void)QBP_RingSend(&QBP_epochRing, g_sdb_dbgEpheErase);
        g_db_epheErased = 0;
    }
    if (g_db_almErased == 1) {
        for (int j = 0; j < 8; j++) {
            qbp_put32(g_sdb_dbgAlmErase, 4 + 2 * (size_t)j, g_db_almErase[j]);
            g_db_almErase[j] = 0;
        }
        (void)QBP_RingSend(&QBP_epochRing, g_sdb_dbgAlmErase);
        g_db_almErased = 0;
    }
    // The PRN mask filled by db_updateEspEraseMsg decides: with no PRN recorded, nothing is sent.
    if (qbp_get32(g_sdb_dbgEspErase, 4) != 0) {
        (void)QBP_RingSend(&QBP_epochRing, g_sdb_dbgEspErase);
        QBP_InitQbpMsg(g_sdb_dbgEspErase, SDB_DBG_ESP_WORDS, QBPMSG_DEBUG_DATA, QBP_PORT_NAV);
        g_sdb_dbgEspErase[3] = 20;
    }
    uint32_t tracked = 0;
    int usable = 0;
    for (int k = 0; k < 16; k++) {
        // Each of the 16 channels takes 18 words, so channel 1 has its PRN in word 22 and its
        // 32-bit status at word 32. The status must be zero for the channel to count.
        const uint16_t prn = (uint16_t)(MP_QT_data[4 + 18 * k] & 0xFFu);
        if (qbp_get32(MP_QT_data, 14 + 18 * (size_t)k) == 0 && prn >= 1 && prn <= SDB_PRN_MAX) {
            tracked |= 1u << (prn - 1);
            usable++;
        }
    }
    // Use is counted only with at least five usable channels.
    if (usable > 4)
        sdb_SetUsed(tracked);
    // Reset after this pass has used the masks, so that the next mask build queries the satellites
    // afresh.
    g_sdb_status.eph_query_mask = 0;
    g_sdb_status.alm_query_mask = 0;
    g_sdb_status.alm_week_low = 0xFFFF;
    g_sdb_status.eph_week_high = 0xFFFF;
    g_sdb_status.toe_newest = 0xFFFF;
    // Every 20th call frees the store buffer and then lets the queue store. The almanac below has
    // its own counter, which SDB_DB_Clear resets separately.
    if (++g_sdb_EphStoreIntervalCounter >= 20) {
        g_sdb_EpheStoreBufferFree = 1;
        g_sdb_EphStoreIntervalCounter = 0;
        (void)sdb_ephe_qbp_QueueStore();
    }
    if (++g_sdb_AlmStoreIntervalCounter >= 20) {
        g_sdb_AlmStoreBufferFree = 1;
        g_sdb_AlmStoreIntervalCounter = 0;
        (void)sdb_alm_qbp_QueueStore();
    }
    (void)sdb_ephe_Clean();
    (void)sdb_ephe_qbp_SendNext();
    (void)sdb_alm_qbp_SendNext();
    (void)sdb_ui_qbp_SendNext();
    return 0;
}

void SDB_DB_initGeneric(void) { (void)db_initGeneric(); }

// ------------------------------------------------------------ clearing

// Ephemeris data sets of the clear: all ephemerides (0x01), else the
// extended-ephemeris (0x20) and self-prediction (0x40) records; the
// broadcast week and TOW (0x04).
int16_t SDB_DB_Clear(uint16_t bits) {
    if (bits & 0x01u) {
        // The lost events must come first: the query needs the records still in the pool, and the
        // event needs the presence bit that is zeroed below.
        for (uint16_t prn = 1; prn <= SDB_PRN_MAX; prn++)
            if (sdb_ephe_Query(prn, 3, 0, 5) != nullptr)
                (void)db_checkEventEphemerisRemove(prn);
        for (auto& r : Ec)
            sdb_ephe_RecordInit(&r, SDB_RM_CLEAR);
        sdb_listEraseFlash(1, 0xFFFFFFFFu);
        // The queue holds record pointers; emptying it drops pending stores of records that have
        // just been reset.
        for (auto& q : g_sdb_EpheStoreQueue)
            q = nullptr;
        for (auto& t : g_sdb_ephe_TypeSrcToe_table)
            t = 0xFFFFFFFFu;
        for (auto& iod : g_sdb_status.iod)
            iod = 0xFFFF;
        g_sdb_status.eph_week_high = 0xFFFF;
        g_sdb_status.toe_newest = 0xFFFF;
        g_sdb_status.eph_query_mask = 0;
        g_sdb_ephe_Exist = 0;
        g_sdb_EpheIntervalQbpSendCounter = 0;
        g_sdb_EphStoreIntervalCounter = 0;
        sdb_sf_ResetWeekCandidate();
        SDB_SI_cacheClear();
        if (RAWDATA_interface.rawdata_init != nullptr)
            (void)RAWDATA_interface.rawdata_init();
    } else {
        // Reached only when the full ephemeris clear is not requested. Records are picked by type,
        // so broadcast ones stay; PRN 0 marks an unused slot.
        for (auto& r : Ec) {
            const uint16_t type = sdb_ephe_Type(&r);
            if (r.w[SDB_EW_PRN] == 0)
                continue;
            if ((bits & 0x20u) && type == SDB_TYPE_EE)
                sdb_ephe_RecordInit(&r, SDB_RM_EE_CLEAR);
            else if ((bits & 0x40u) && type == SDB_TYPE_SP)
                sdb_ephe_RecordInit(&r, SDB_RM_SP_CLEAR);
        }
    }
    if (bits & 0x02u) {
        for (auto& a : Ac)
            sdb_alm_RecordInit(&a, 2);
        sdb_listEraseFlash(2, 0xFFFFFFFFu);
        sdb_alm_qbp_Clear();
        for (auto& a : Ac_candidates)
            sdb_alm_RecordInit(&a, 0);
        sdb_alm_RecordInit(&Ac_temp, 0);
        g_sdb_status.alm_week_low = 0xFFFF;
        g_sdb_status.alm_query_mask = 0;
        g_sdb_alm_Exist = 0;
        for (auto& w : g_sdb_AlmanacWeekToa)
            w = 0xFFFFu;
        for (auto& k : g_sdb_AlmStored)
            k = 0xFFFFu;
        // Sets the nine almanac health bits and keeps the configuration in bits 9-15: 0x0A00
        // becomes 0x0BFF. Entry 0 is not touched.
        for (uint16_t prn = 1; prn <= SDB_PRN_MAX; prn++)
            g_sdb_AlmanacSvconfigHealth[prn] |= 0x01FFu;
        g_sdb_AlmStoreIntervalCounter = 0;
        // The monitoring record and the suspect mask lose their flash copies together with the
        // almanac.
        sdb_sectionEraseFlash(19);
        sdb_sectionEraseFlash(26);
    }
    if (bits & 0x80u)
        sdb_sectionEraseFlash(25);
    if (bits & 0x08u) {
        sdb_sectionEraseFlash(20);
        // Defaults are loaded before the send, so the message carries them instead of the erased
        // values. The ionosphere branch works the same way.
        db_utc_loadDefaults();
        db_utc_Send();
    }
    if (bits & 0x10u) {
        sdb_sectionEraseFlash(21);
        db_iono_loadDefaults();
        db_iono_Send();
    }
    if (bits & 0x04u)
        sdb_TimeForget();
    return 0;
}

void SDB_DB_TimeEventHandler(void) {
    (void)sdb_ephe_StoreAll(0);
    sdb_rtm_Retrieve();
    sdb_ui_StoreBrdc();
    CF_CO_data.eph_read_mask = 0xFFFFFFFFu;
    CF_CO_P2POrder();
    // Pass 0 orders extended data, pass 1 the other kind. Zeroing the query mask makes each pass
    // rebuild presence from new queries. Nothing is passed as expiring, and without flag 0x400 the
    // masks are still rebuilt but nothing is ordered.
    for (int pass = 0; pass < 2; pass++) {
        g_sdb_status.eph_query_mask = 0;
        sdb_BuildMaskEphemeris();
        uint32_t mask = 0;
        if (!(CF_AL_data.sdb_flags & 0x400u) || sdb_GetMaskEphemeris(&mask) != 0)
            continue;
        if (pass == 0)
            db_eetp_Order(~mask, 0);
        else
            db_esp_Order(~mask, 0);
    }
}

// ------------------------------------------------------------ subframe path

int16_t SDB_Subframe(SDB_SF_input* input) { return sdb_Subframe(input); }

// The handler is optional and its result is dropped; the caller gets 0 in either case.
int16_t SDB_rawdata(QbpMsg* msg) {
    if (RAWDATA_interface.rawdata_handler != nullptr)
        (void)RAWDATA_interface.rawdata_handler(msg);
    return 0;
}

// Buffering, batch processing and reset share the one pointer set g_sdb_SfPtrs, so a reset affects
// what the next batch finds.
int16_t SDB_msgBuffering(QbpMsg* msg) { return (int16_t)sdb_msgBuffering(&g_sdb_SfPtrs, msg); }
int16_t SDB_subframeBatch(void) { return (int16_t)sdb_subframeBatch(&g_sdb_SfPtrs); }
void SDB_resetSubframePtrs(void) { sdb_resetSubframePtrs(&g_sdb_SfPtrs); }
int16_t SDB_ccDataCheck(void) { return 0; }
