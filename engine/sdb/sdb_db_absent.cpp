// Almanac send and store rotation, UTC/ionosphere defaults and messages,
// configuration start values, suspect mask, flash erase, integrity epoch
// work and the restore handlers of the section echoes are not built yet:
// their entries do nothing.
#include "sdb_calls.h"
#include "sdb_int.h"
#include "sdb_restore.h"

SDB_AlmRecord Ac_candidates[2];
SDB_AlmRecord Ac_temp;
uint16_t g_sdb_AlmStored[32];
int16_t sdb_alm_qbp_QueueStore(void) { return 0; }
int16_t sdb_alm_qbp_SendNext(void) { return 0; }
void sdb_alm_qbp_Clear(void) {}

uint16_t g_sdb_UIStored[8];
void sdb_ui_Init(void) {}
void db_utc_loadDefaults(void) {}
void db_utc_Send(void) {}
void db_iono_loadDefaults(void) {}
void db_iono_Send(void) {}
int16_t sdb_ui_qbp_SendNext(void) { return 0; }
void sdb_ui_StoreBrdc(void) {}

uint16_t g_sdb_AlmanacSvconfigHealth[33];
void sdb_rtm_Init(void) {}
void sdb_svcode_Init(uint16_t) {}
void sdb_svsuspect_Init(void) {}
void sdb_rtm_Retrieve(void) {}
static uint32_t s_suspectMask;
uint32_t sdb_svsuspect_GetMask(void) { return s_suspectMask; }
void sdb_svsuspect_SetMask(uint32_t mask) { s_suspectMask = mask; }
void sdb_svsuspect_Store(void) {}

void sdb_listEraseFlash(uint16_t, uint32_t) {}
void sdb_sectionEraseFlash(uint16_t) {}

void SDB_INT_Track(void) {}
int16_t SDB_INT_GetIntegrityStatus(uint16_t) { return -1; }

int16_t SDB_AppProfHandler(QbpMsg*) { return 0; }
int16_t SDB_PutRtm(const uint16_t*) { return 0; }
int16_t SDB_PutUtc(QbpMsg*) { return 0; }
void SDB_PutIono(QbpMsg*) {}
int16_t SDB_PutSvcode(QbpMsg*) { return 0; }
uint32_t SDB_PutSvsuspect(QbpMsg*) { return 0; }
