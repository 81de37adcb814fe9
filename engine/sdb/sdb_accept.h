// Ephemeris acceptance: week derivation and checks of a complete record,
// position comparison of two decoded datasets, the flash store queue and the
// ephemeris bus messages 0x0208 and 0x0217.
#pragma once
#include <cstdint>

#include "qbp_msg.h"
#include "sdb_ephe.h"

#define SDB_EPHE_QUEUE 64
#define SDB_EPHE_STORE_MSG_WORDS 64   // 0x020B, 128 bytes
#define SDB_EPHE_MSG_WORDS 86         // 0x0208, 172 bytes
#define SDB_EPHE_RAW_MSG_WORDS 72     // 0x0217, 144 bytes

extern SDB_EpheRecord* g_sdb_EpheStoreQueue[SDB_EPHE_QUEUE];
extern uint16_t g_sdb_EpheStoreBufferFree;
extern uint16_t g_sdb_EphStoreIntervalCounter;
extern uint16_t g_sdb_EpheIntervalQbpSend;
extern uint16_t g_sdb_EpheIntervalQbpSendCounter;
extern uint16_t g_sdb_EphePrnQbpSend;
extern uint16_t g_sdb_EpheMsgIndex;
extern uint16_t g_sdb_EpheRawMsgIndex;
extern uint16_t sdb_qbp_EpheStoreMsg[SDB_EPHE_STORE_MSG_WORDS];
extern uint16_t sdb_qbp_EphMsg[SDB_EPHE_MSG_WORDS];
extern uint16_t db_qbp_EphRawMsg[SDB_EPHE_RAW_MSG_WORDS];
extern SDB_EpheDecoded g_sdb_EphTmp;
extern SDB_EpheDecoded g_sdb_AlmTmp;
extern const uint16_t SvAccuracyMax[16];

// The PRN when accepted, else a negative refusal code (-11 also for an
// orbit that cannot be computed and for a record that its own query of the
// satellite removed).
int16_t sdb_ephe_Store(SDB_EpheRecord* record, uint16_t reason);
// Number accepted, -1 when the week or TOW is unknown.
int16_t sdb_ephe_StoreAll(uint16_t reason);

// 0 consistent, -1 inconsistent, -2 could not compute, -3 unknown type.
int16_t sdb_AERangeCheck(const SDB_EpheDecoded* first, const SDB_EpheDecoded* second,
                         int32_t offset_s, uint16_t type);
int16_t sdb_AERangeCheck2(const SDB_EpheDecoded* first, const SDB_EpheDecoded* second,
                          int32_t offset_s, uint16_t type);
int16_t sdb_AERange_calc(uint16_t type, double* distance, double* clock_diff,
                         const SDB_EpheDecoded* first, const SDB_EpheDecoded* second,
                         int32_t offset_s);
// out: X, Y, Z (m) and clock bias (s); -1 when the orbit cannot be
// computed or comes out non-finite.
int16_t sdb_ephxyz(const SDB_EpheDecoded* eph, uint16_t week, uint32_t tow_s, double out[4],
                   uint16_t relativistic);
uint16_t sdb_ura2accuracy(uint16_t index);

int16_t sdb_ephe_QueuePut(SDB_EpheRecord* record);
SDB_EpheRecord* sdb_ephe_QueueGet(void);
int16_t sdb_ephe_QueueQuery(const SDB_EpheRecord* record);
uint16_t SDB_isEphStoreQueueEmpty(void);
int16_t sdb_ephe_qbp_QueueStore(void);
int16_t sdb_ephe_qbp_SendNext(void);
int16_t sdb_ephe_qbp_Send(SDB_EpheRecord* record, uint16_t* buffer);
void db_sagps_sendEpheRaw(const SDB_EpheRecord* record, SDB_SfWords sf[3]);

// Queue, store buffer and send state as at start.
void sdb_accept_Init(void);
