// Almanac of the satellite database: the 38-byte record (19 big-endian
// words, see sdb_calls.h), page encoding and rebuild, week resolution,
// newer-almanac choice, usability, the flash store queue (section 6), the
// 0x0209 rotation and the page-25 health table.
#pragma once
#include <cstdint>

#include "sdb_calls.h"

// Record words.
enum {
    SDB_AW_MASK_A = 0,
    SDB_AW_MASK_B = 1,
    SDB_AW_WEEK = 2,          // bits 0-11 week, 12 storage switch, 15 check request
    SDB_AW_HEALTH_TOA = 3,    // health << 8 | toa
    SDB_AW_COUNT_ID = 4,      // confirmation count << 8 | ID byte
    SDB_AW_STATE = 5,         // week state (low 6 bits)
    SDB_AW_DATA = 6           // bytes 12-37: page data
};

#define SDB_ALM_MSG_WORDS 40          // 0x0209
#define SDB_ALM_STORE_MSG_WORDS 26    // 0x020B, section 6
#define SDB_ALM_QUEUE 32

extern SDB_AlmRecord* g_sdb_AlmStoreQueue[SDB_ALM_QUEUE];
extern uint16_t sdb_qbp_AlmMsg[2][SDB_ALM_MSG_WORDS];
extern uint16_t sdb_qbp_AlmStoreMsg[SDB_ALM_STORE_MSG_WORDS];

// Merges one page into the record: 0, -1 SV ID outside 1 to 32, -2 word 4
// flagged (record unchanged in both cases).
int16_t sdb_alm_Encode(uint16_t id_byte, uint16_t week_word, uint16_t toa, SDB_AlmRecord* record,
                       const uint32_t* words, uint32_t word_flags);
// Candidate belonging to the page (SV ID and toa), or null.
SDB_AlmRecord* sdb_alm_CheckCandidate(uint16_t sv_id, uint16_t toa);
// Starts a candidate from the scratch record `Ac_temp`.
void sdb_alm_InitCandidate(SDB_AlmRecord* candidate, uint16_t id_byte, uint16_t toa,
                           uint16_t source, uint16_t week_word);
// The newer of two records (ties give b).
SDB_AlmRecord* sdb_alm_ChooseNewer(SDB_AlmRecord* a, SDB_AlmRecord* b);
// Words 3 to 10 of the page (words_out[n - 1] for word n; word 1 from the
// record, word 2 zero): 0, or -1 when a pending bit of the masks is set or
// the SV ID is outside 1 to 32.
int16_t sdb_alm_Decode(uint32_t* words_out, const SDB_AlmRecord* record, uint16_t mask_a,
                       uint16_t mask_b);
int16_t sdb_alm_Decode2(SDB_EpheDecoded* decoded, uint16_t prn, const uint32_t* words,
                        const SDB_AlmRecord* record);

// Presence mask of usable almanacs (one query per PRN and pass).
int16_t sdb_ifAlmanacExists(uint16_t prn);
void sdb_BuildMaskAlmanac(void);
int16_t sdb_GetMaskAlmanac(uint32_t* mask);

// Store queue and bus messages.
int16_t sdb_alm_QueuePut(SDB_AlmRecord* record);
int16_t sdb_alm_QueueQuery(const SDB_AlmRecord* record);
SDB_AlmRecord* sdb_alm_QueueGet(void);
int16_t sdb_alm_qbp_Send(uint16_t prn, const SDB_AlmRecord* record, uint16_t* message);

// Page-25 health (SV ID 51 or 63) into g_sdb_AlmanacSvconfigHealth.
// (sdb_alm_Health, sdb_alm_RecordInit, sdb_alm_Store, sdb_alm_Query,
// sdb_GetAlm, sdb_alm: sdb_calls.h.)

// Word view of a record.
static inline uint16_t sdb_alm_SvId(const SDB_AlmRecord* r) { return r->w[SDB_AW_COUNT_ID] & 0x3Fu; }
static inline uint16_t sdb_alm_Toa(const SDB_AlmRecord* r) { return r->w[SDB_AW_HEALTH_TOA] & 0xFFu; }
static inline uint16_t sdb_alm_Week(const SDB_AlmRecord* r) { return r->w[SDB_AW_WEEK] & 0x0FFFu; }
static inline uint16_t sdb_alm_Count(const SDB_AlmRecord* r) { return r->w[SDB_AW_COUNT_ID] >> 8; }
static inline int sdb_alm_WeekResolved(const SDB_AlmRecord* r) {
    return (r->w[SDB_AW_STATE] & 0x30u) != 0;
}
static inline int sdb_alm_IsComplete(const SDB_AlmRecord* r) {
    return (r->w[SDB_AW_MASK_A] & 0x1Fu) == 0 && r->w[SDB_AW_MASK_B] == 0;
}
