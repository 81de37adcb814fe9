// Satellite database core: its initialisation, the dispatch of the database
// messages and the per-epoch work, as the navigation task calls them.
#pragma once
#include <cstdint>

#include "qbp_msg.h"
#include "sdb_calls.h"
#include "sdb_ephe.h"

// Initialises all pools, settings and masks; arg goes to the raw-bit
// feature. Returns 0.
int16_t SDB_Init(uint16_t arg);
// Clears `db`, loads and sends the default UTC and ionosphere parameters.
void SDB_DB_init(void);
// Dispatch of one database message by its id (subframes, raw bits, storage
// echoes and acknowledgements).
void SDB_main(QbpMsg* msg);
// The database's work of one track epoch.
void SDB_trackHandler(void);
// The generic reset at navigation stop.
void SDB_DB_initGeneric(void);

// ------------------------------------------------------------------ records
#define SDB_EPHE_POOL 64
#define SDB_PRN_MAX 32

// The ephemeris pool `Ec` (a record with PRN 0 is free).
extern SDB_EpheRecord Ec[SDB_EPHE_POOL];

// Settings (set by SDB_Init).
extern uint16_t g_sdb_UraIndexMax;
extern int16_t g_sdb_FitPeriodModifier;       // s, both sides of every fit interval
extern uint16_t g_sdb_EpheIntervalQbpSend;
extern uint16_t g_sdb_AlmIntervalQbpSend;
extern uint16_t g_sdb_utcIonoIntervalQbpSend;
extern uint16_t g_sdb_AlmanacValidHours;
extern uint16_t g_sdb_AlmanacValidCount;
extern uint16_t g_sdb_EphePrnQbpSend;
extern uint16_t g_sdb_AlmPrnQbpSend;
extern uint16_t g_sdb_AlmIndex;

// Status block of the epoch's queries: `g_sdb_status` (sdb_calls.h).

// Per-satellite bookkeeping (PRN-indexed unless noted).
extern uint32_t g_sdb_ephe_Exist;
extern uint32_t g_sdb_alm_Exist;
extern uint32_t g_db_epheTimeLeft[SDB_PRN_MAX + 1];      // [0] expiry threshold, s
extern uint32_t g_db_epheEstimates[SDB_PRN_MAX + 1];     // chip epoch, ms
extern uint16_t g_db_epheConfigTypeSrc[SDB_PRN_MAX];      // index PRN - 1
extern uint32_t g_sdb_ephe_TypeSrcToe_table[SDB_PRN_MAX + 1];
extern uint32_t g_db_epheErase[8];
extern uint32_t g_db_almErase[8];
extern uint16_t g_db_epheErased;
extern uint16_t g_db_almErased;
extern uint16_t g_sdb_EpheStoreBufferFree;
extern uint16_t g_sdb_AlmStoreBufferFree;
extern uint16_t g_sdb_EphStoreIntervalCounter;
extern uint16_t g_sdb_AlmStoreIntervalCounter;

// Debug messages 0x0603 of the database, by sub-id.
#define SDB_DBG_ERASE_WORDS 20       // 16 ephemeris and 18 almanac removal logs
#define SDB_DBG_CHANGED_WORDS 6      // 17 changed selections
#define SDB_DBG_TYPESRC_WORDS 36     // 19 selected origin words
#define SDB_DBG_ESP_WORDS 22         // 20 self-prediction invalidations
#define SDB_DBG_SUMMARY_WORDS 20     // 32 satellite summary
extern uint16_t g_sdb_dbgEpheErase[SDB_DBG_ERASE_WORDS];
extern uint16_t g_sdb_dbgChanged[SDB_DBG_CHANGED_WORDS];
extern uint16_t g_sdb_dbgAlmErase[SDB_DBG_ERASE_WORDS];
extern uint16_t g_sdb_dbgTypeSrc[SDB_DBG_TYPESRC_WORDS];
extern uint16_t g_sdb_dbgEspErase[SDB_DBG_ESP_WORDS];
extern uint16_t g_sdb_dbgSummary[SDB_DBG_SUMMARY_WORDS];

// Byte of the PRN in a byte-per-PRN report of eight u32 words: word index
// and shift (word j holds PRN 32 - 4j in bits 24-31 ... 29 - 4j in bits 0-7).
static inline int sdb_prnByteWord(uint16_t prn) { return (32 - prn) / 4; }
static inline int sdb_prnByteShift(uint16_t prn) { return 8 * ((prn - 1) % 4); }

// Ephemeris status message 0x021D: week, TOW, satellites without and with
// an expiring ephemeris.
extern uint16_t g_sdb_EpheStatusMsg[10];

// ------------------------------------------------------- programming interface
// Decoded copy of the PRN's usable ephemeris: 0, -1 none, -2 alert, -3 not
// decodable, -4 URA index above the limit.
int16_t SDB_GetEphe(SDB_EpheDecoded* decoded, uint16_t prn);
// Decoded almanac of the PRN (the almanac store's answer).
int16_t SDB_GetAlm(SDB_EpheDecoded* decoded, uint16_t prn);
// 0 when the PRN has a usable ephemeris, -1 otherwise.
int16_t SDB_QueryEphe(uint16_t prn);
// g_db_epheTimeLeft[index] for 0 to 32 (0: the 16 s threshold); 0 for any
// other index.
uint32_t DB_getEpheTimeLeft(uint16_t index);
// Expected completion epoch of the PRN's broadcast ephemeris; 0 outside 1-32.
uint32_t DB_getEphemerisEpoch(uint16_t prn);
uint32_t DB_getMaskEphemeris(void);
// The almanac query of the PRN (caller code 2).
int16_t SDB_QueryAlm(uint16_t prn);
// Suspect PRN mask; a changed mask is stored and written to flash.
uint32_t DB_getMaskSuspect(void);
void DB_setMaskSuspect(uint32_t mask);

// The database's per-epoch work (presence and expiry, status and debug
// messages, data orders, store timer, clean rotation and bus sends). 0.
int16_t SDB_Background(void);
// Clears data sets by bit mask (0x01 ephemerides, 0x20 extended-ephemeris
// records, 0x40 self-prediction records, 0x02 almanacs, 0x80 configuration
// code table, 0x08 UTC, 0x10 ionosphere, 0x04 broadcast week and TOW). 0.
int16_t SDB_DB_Clear(uint16_t bits);
// After a time jump: ephemerides stored again, monitoring record and
// ephemerides read back, presence mask rebuilt and data ordered.
void SDB_DB_TimeEventHandler(void);
// Counts an epoch of use for the chosen ephemeris of each PRN of the mask
// of usable tracked satellites; the fifth use of a broadcast one runs the
// satellite type check.
void sdb_SetUsed(uint32_t tracked);
// Orders of extended-ephemeris and self-prediction data for the missing and
// expiring satellites, at the next whole 16 s (resp. 16 s later).
void db_eetp_Order(uint32_t missing, uint32_t expiring);
void db_esp_Order(uint32_t missing, uint32_t expiring);

// One subframe of the raw-bit feature or assistance: 0 or the negative
// reject code of the intake.
int16_t SDB_Subframe(SDB_SF_input* input);
// Raw navigation bits 0x0203 to the raw-bit feature when present. 0.
int16_t SDB_rawdata(QbpMsg* msg);
// The subframe message path on the subframe buffer.
int16_t SDB_msgBuffering(QbpMsg* msg);
int16_t SDB_subframeBatch(void);
void SDB_resetSubframePtrs(void);
int16_t SDB_ccDataCheck(void);

// Arrive and remove events of the presence mask.
void db_checkEventEphemerisArrive(uint16_t prn);
// 0 the event was sent, -1 the PRN had no ephemeris.
int16_t db_checkEventEphemerisRemove(uint16_t prn);
// Enters the PRN with the reason (1 best-ephemeris choice, 2 configuration
// of a predicted ephemeris, 3 satellite type) into the self-prediction
// invalidation report (0x0603 sub-id 20).
void db_updateEspEraseMsg(uint16_t prn, uint16_t reason);
// The same on the almanac presence mask (the bit is cleared by the caller).
void db_checkEventAlmanacArrive(uint16_t prn);
void db_checkEventAlmanacRemove(uint16_t prn);
