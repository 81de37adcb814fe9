// Recording doubles of the almanac send and store rotation, UTC/ionosphere
// defaults and messages, configuration start values, integrity epoch work
// and the restore handlers of the section echoes.
#include "nav_core_calls.h"
#include "sdb_calls.h"
#include "sdb_db_double.h"
#include "sdb_int.h"
#include "sdb_restore.h"

// Starts as all zeros, not as -1, so a test that wants the unknown class has to write it.
int16_t g_sdbIntegrityStatus[33];

// Plain zero-filled storage: no double here reads or changes the candidates, the temporary record
// or the stored words.
SDB_AlmRecord Ac_candidates[2];
SDB_AlmRecord Ac_temp;
uint16_t g_sdb_AlmStored[32];
// Answers 0 although nothing is queued, so g_sdb_AlmStored stays as the test left it.
int16_t sdb_alm_qbp_QueueStore(void) {
    nav_core_call("sdb_alm_qbp_QueueStore");
    return 0;
}
int16_t sdb_alm_qbp_SendNext(void) {
    nav_core_call("sdb_alm_qbp_SendNext");
    return 0;
}
void sdb_alm_qbp_Clear(void) { nav_core_call("sdb_alm_qbp_Clear"); }

uint16_t g_sdb_UIStored[8];
void sdb_ui_Init(void) { nav_core_call("sdb_ui_Init"); }
void db_utc_loadDefaults(void) { nav_core_call("db_utc_loadDefaults"); }
void db_utc_Send(void) { nav_core_call("db_utc_Send"); }
void db_iono_loadDefaults(void) { nav_core_call("db_iono_loadDefaults"); }
void db_iono_Send(void) { nav_core_call("db_iono_Send"); }
int16_t sdb_ui_qbp_SendNext(void) {
    nav_core_call("sdb_ui_qbp_SendNext");
    return 0;
}
void sdb_ui_StoreBrdc(void) { nav_core_call("sdb_ui_StoreBrdc"); }

uint16_t g_sdb_AlmanacSvconfigHealth[33];
void sdb_rtm_Init(void) { nav_core_call("sdb_rtm_Init"); }
void sdb_svcode_Init(uint16_t arg) { nav_core_call("sdb_svcode_Init", (uint32_t)arg); }
void sdb_svsuspect_Init(void) { nav_core_call("sdb_svsuspect_Init"); }
void sdb_rtm_Retrieve(void) { nav_core_call("sdb_rtm_Retrieve"); }
uint32_t g_sdbSuspectMask;
// Reads are not logged, so they don't show up in the call order a test compares; only setting and
// storing the mask do.
uint32_t sdb_svsuspect_GetMask(void) { return g_sdbSuspectMask; }
void sdb_svsuspect_SetMask(uint32_t mask) {
    nav_core_call("sdb_svsuspect_SetMask", mask);
    g_sdbSuspectMask = mask;
}
void sdb_svsuspect_Store(void) { nav_core_call("sdb_svsuspect_Store"); }

// The number slot of the log is taken by the mask, so the kind goes into the name: 1 logs
// "sdb_listEraseFlash 1", and any other kind logs the name ending in 2.
void sdb_listEraseFlash(uint16_t kind, uint32_t mask) {
    nav_core_call(kind == 1 ? "sdb_listEraseFlash 1" : "sdb_listEraseFlash 2", mask);
}
void sdb_sectionEraseFlash(uint16_t section) { nav_core_call("sdb_sectionEraseFlash", (uint32_t)section); }

void SDB_INT_Track(void) { nav_core_call("SDB_INT_Track"); }
int16_t SDB_INT_GetIntegrityStatus(uint16_t prn) {
    return prn <= 32 ? g_sdbIntegrityStatus[prn] : -1;
}

int16_t SDB_AppProfHandler(QbpMsg* msg) {
    nav_core_call("SDB_AppProfHandler", msg);
    return 0;
}
// Logs the first word of the record, so the pointer must be valid for at least one word; the rest
// is not looked at.
int16_t SDB_PutRtm(const uint16_t* record) {
    nav_core_call("SDB_PutRtm", (uint32_t)record[0]);
    return 0;
}
int16_t SDB_PutUtc(QbpMsg* msg) {
    nav_core_call("SDB_PutUtc", msg);
    return 0;
}
void SDB_PutIono(QbpMsg* msg) { nav_core_call("SDB_PutIono", msg); }
int16_t SDB_PutSvcode(QbpMsg* msg) {
    nav_core_call("SDB_PutSvcode", msg);
    return 0;
}
// Leaves g_sdbSuspectMask alone: the message is logged but its content is not taken over.
uint32_t SDB_PutSvsuspect(QbpMsg* msg) {
    nav_core_call("SDB_PutSvsuspect", msg);
    return 0;
}
