// What subframe intake, the ephemeris codec and ephemeris acceptance use of
// the database's other modules: the core's settings and bookkeeping, the
// ephemeris pool, the almanac, UTC/ionosphere, satellite configuration and
// integrity modules, and measurement intake.
#pragma once
#include <cstdint>

#include "sdb_ephe.h"
#include "sdb_sf.h"

// ---- database core ----
typedef struct SDB_STATUS_REC {
    uint16_t alm_week_low;    // 0xFFFF none
    uint16_t eph_week_high;   // 0xFFFF none
    uint16_t toe_newest;      // 0xFFFF none
    uint16_t iod[32];         // per PRN (PRN 1 first); 0xFFFF none
    uint32_t eph_query_mask;
    uint32_t alm_query_mask;
} SDB_STATUS;
extern SDB_STATUS g_sdb_status;
extern uint32_t g_sdb_ephe_Exist;
extern uint32_t g_sdb_alm_Exist;
extern uint32_t g_db_epheEstimates[33];
extern uint16_t g_sdb_UraIndexMax;
extern uint16_t g_sdb_AlmanacValidCount;
void db_checkEventEphemerisArrive(uint16_t prn);

// ---- ephemeris pool ----
#define SDB_EPHE_POOL 64
extern SDB_EpheRecord Ec[SDB_EPHE_POOL];
extern const uint16_t EphemerisFitHours[10];
SDB_EpheRecord* sdb_ephe_Query(uint16_t prn, uint16_t filter, uint16_t age_mode, uint16_t caller);
int16_t db_ephe_getValidity(int16_t* state, const SDB_EpheRecord* record);
uint16_t sdb_ephe_GetFitHoursBrdc(uint16_t fit_flag, uint16_t iodc);
int16_t sdb_ephe_GetFitSeconds(const SDB_EpheRecord* record, uint32_t* seconds);
uint32_t sdb_ephe_GetAgeSeconds(const SDB_EpheRecord* record);
SDB_EpheRecord* db_ephe_suframeCheck(SDB_SF_input* input);
SDB_EpheRecord* sdb_ephe_GetRecordPtrBrdc(SDB_SF_input* input);
void sdb_ephe_RecordInit(SDB_EpheRecord* record, uint16_t reason);
int16_t sdb_ephe_RemoveNbrdcPrn(uint16_t prn);
SDB_EpheRecord* sdb_ephe_Clean(void);
int16_t sdb_ephe_ReportUsage(const SDB_EpheRecord* record);
int16_t db_epheEstimate_123(SDB_SF_input* input);
int16_t db_epheEstimate_45(SDB_SF_input* input);

// ---- almanac ----
// Almanac record: 19 words (word 2 week word, word 3 health << 8 | toa,
// word 4 confirmation count << 8 | ID byte, word 5 week state).
#define SDB_ALM_WORDS 19
typedef struct SDB_ALM_RECORD {
    uint16_t w[SDB_ALM_WORDS];
} SDB_AlmRecord;
extern SDB_AlmRecord Ac[32];
int16_t sdb_alm(SDB_SF_input* input);
int16_t sdb_alm_Query(uint16_t prn, uint16_t purpose);
int16_t sdb_GetAlm(SDB_EpheDecoded* out, uint16_t prn, uint16_t purpose);
void sdb_alm_Health(const uint32_t* words, uint32_t word_flags, uint16_t sv_id);
void sdb_alm_RecordInit(SDB_AlmRecord* record, uint16_t reason);
int16_t sdb_alm_Store(uint16_t prn, uint16_t reason);
int16_t sdb_datasetEraseFlash(uint16_t prn, uint16_t kind);
void db_checkEventAlmanacRemove(uint16_t prn);
// Candidate and scratch records, keys of the records handed to storage
// (entry PRN - 1, 0xFFFF none), store queue and send rotation.
extern SDB_AlmRecord Ac_candidates[2];
extern SDB_AlmRecord Ac_temp;
extern uint16_t g_sdb_AlmStored[32];
int16_t sdb_alm_qbp_QueueStore(void);
int16_t sdb_alm_qbp_SendNext(void);
// Empties the almanac store queue, sets its balance and the almanac send
// counter to 0.
void sdb_alm_qbp_Clear(void);

// ---- UTC and ionosphere ----
int16_t sdb_ui_Encode(const uint32_t* words, uint32_t word_flags, uint16_t source);
// Keys of the pages stored since start (0 empty), oldest first.
extern uint16_t g_sdb_UIStored[8];
// Raw page record reset.
void sdb_ui_Init(void);
// Default parameters and their bus messages 0x020A and 0x0213.
void db_utc_loadDefaults(void);
void db_utc_Send(void);
void db_iono_loadDefaults(void);
void db_iono_Send(void);
// Every fifth call sends both messages.
int16_t sdb_ui_qbp_SendNext(void);
// Stores the raw broadcast UTC/ionosphere page `UIc` again.
void sdb_ui_StoreBrdc(void);

// ---- satellite configuration and real-time monitoring ----
#define SDB_RTM_WORDS 38
// Word 4 + PRN: real-time observation word; words 2-3: changed mask.
extern uint16_t g_sdb_IcdUraHealthAlert[SDB_RTM_WORDS];
uint16_t db_getSvConfigCode(uint16_t prn);
uint16_t db_getSvConfigCodeModifier(uint16_t prn);
uint16_t db_getSvConfigValidity(uint16_t prn);
void db_setSvConfigValidity(uint16_t prn, uint16_t value);
// Orbital-plane check of a decoded broadcast ephemeris: 1, 0 or -1.
int16_t db_svtype_check(const SDB_EpheDecoded* decoded);
void sdb_rtm_Store(void);
void sdb_svconfig_Store(void);
int16_t sdb_svconfig_Encode(const uint32_t* words, uint32_t word_flags);
// Health word per PRN (entry 0 and bits 0-8 almanac health, bits 9-15
// configuration).
extern uint16_t g_sdb_AlmanacSvconfigHealth[33];
// Start values of the monitoring record, the code table and the suspect
// record.
void sdb_rtm_Init(void);
void sdb_svcode_Init(uint16_t arg);
void sdb_svsuspect_Init(void);
// Requests the monitoring record from flash.
void sdb_rtm_Retrieve(void);
// Suspect PRN mask of the suspect record; its flash write.
uint32_t sdb_svsuspect_GetMask(void);
void sdb_svsuspect_SetMask(uint32_t mask);
void sdb_svsuspect_Store(void);

// ---- flash erase ----
// Marks the flash records of a kind (1 ephemeris, 2 almanac) of the PRNs of
// the mask for erase.
void sdb_listEraseFlash(uint16_t kind, uint32_t mask);
// Erases the flash copy of a section (19 monitoring record, 20 UTC,
// 21 ionosphere, 25 configuration code table, 26 suspect mask).
void sdb_sectionEraseFlash(uint16_t section);

// ---- integrity ----
void SDB_INT_SetHealthStatus(uint16_t prn, uint16_t kind, uint16_t value);

// ---- measurement intake ----
// Tracker channel 0-15 of the PRN, 255 when none.
uint16_t MP_QT_searchChannel(uint16_t prn);
