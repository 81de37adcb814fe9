// Satellite database restore: records read back from storage or converted
// by the features are put into the pools.
#pragma once
#include <cstdint>

#include "qbp_msg.h"
#include "sdb_calls.h"

#define SDB_EPHE_RECORD_WORDS 58   // 116-byte ephemeris record
#define SDB_ALM_RECORD_WORDS 19    // 38-byte almanac record

// Inserts an ephemeris record (flash form). 0 accepted or dropped after the
// almanac check, -1 when the pool has no slot.
int16_t SDB_PutEphe(const uint16_t* record);
// Copies an almanac record into the slot of the PRN (1 to 32).
void SDB_PutAlm(uint16_t prn, const uint16_t* record);
// Flash writes of sections 20 and 21.
void SDB_StoreUtc(void);
void SDB_StoreIono(void);

// Section echoes and storage answers reached through SDB_main.
int16_t SDB_AppProfHandler(QbpMsg* msg);
int16_t SDB_PutRtm(const uint16_t* record);   // from byte 12 of 0x040F
int16_t SDB_PutUtc(QbpMsg* msg);
void SDB_PutIono(QbpMsg* msg);
int16_t SDB_PutSvcode(QbpMsg* msg);
uint32_t SDB_PutSvsuspect(QbpMsg* msg);

// Ephemeris record against the PRN's confirmed almanac: 0 consistent or not
// checkable, non-zero inconsistent, -1 bad PRN or not decodable.
int16_t db_ephe_vs_alm_check(const SDB_EpheRecord* record);
// Complete ephemeris records of the almanac's PRN that contradict it are
// removed; the number removed.
int16_t db_alm_vs_ephe_check(const SDB_AlmRecord* almanac);
