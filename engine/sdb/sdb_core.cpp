// Satellite database core: records, settings and per-satellite bookkeeping,
// the programming interface over the ephemeris pool and the presence events.
#include "sdb_core.h"

#include "rm_sv.h"
#include "sdb_pool.h"
#include "sdb_sf.h"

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
uint32_t g_db_epheTimeLeft[SDB_PRN_MAX + 1];
uint32_t g_db_epheEstimates[SDB_PRN_MAX + 1];
uint16_t g_db_epheConfigTypeSrc[SDB_PRN_MAX];
uint32_t g_sdb_ephe_TypeSrcToe_table[SDB_PRN_MAX + 1];
uint32_t g_db_epheErase[8];
uint32_t g_db_almErase[8];
uint16_t g_db_epheErased;
uint16_t g_db_almErased;
uint16_t g_sdb_AlmStoreBufferFree;
uint16_t g_sdb_AlmStoreIntervalCounter;

uint16_t g_sdb_dbgEpheErase[SDB_DBG_ERASE_WORDS];
uint16_t g_sdb_dbgChanged[SDB_DBG_CHANGED_WORDS];
uint16_t g_sdb_dbgAlmErase[SDB_DBG_ERASE_WORDS];
uint16_t g_sdb_dbgTypeSrc[SDB_DBG_TYPESRC_WORDS];
uint16_t g_sdb_dbgEspErase[SDB_DBG_ESP_WORDS];
uint16_t g_sdb_dbgSummary[SDB_DBG_SUMMARY_WORDS];

int16_t SDB_GetEphe(SDB_EpheDecoded* decoded, uint16_t prn) {
    SDB_EpheRecord* found = nullptr;
    return db_getEphe(decoded, prn, &found, (uint16_t)SDB_Q_ANY, (uint16_t)SDB_Q_AGE_ABS);
}

int16_t SDB_GetAlm(SDB_EpheDecoded* decoded, uint16_t prn) { return sdb_GetAlm(decoded, prn, 4); }

int16_t SDB_QueryEphe(uint16_t prn) {
    return sdb_ephe_Query(prn, SDB_Q_ANY, SDB_Q_AGE_ABS, 3) != nullptr ? 0 : -1;
}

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

int16_t db_checkEventEphemerisRemove(uint16_t prn) {
    if (prn < 1 || prn > SDB_PRN_MAX || !(g_sdb_ephe_Exist & (1u << (prn - 1))))
        return -1;
    RM_SV_LostEphemerisEventHandler(prn);
    return 0;
}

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

void db_updateEspEraseMsg(uint16_t prn, uint16_t reason) {
    if (prn < 1 || prn > SDB_PRN_MAX)
        return;
    uint16_t* m = g_sdb_dbgEspErase;
    qbp_put32(m, 4, qbp_get32(m, 4) | (1u << (prn - 1)));
    const size_t k = 6 + 2 * (size_t)sdb_prnByteWord(prn);
    const int sh = sdb_prnByteShift(prn);
    qbp_put32(m, k, (qbp_get32(m, k) & ~(0xFFu << sh)) | ((uint32_t)(reason & 0xFFu) << sh));
}
