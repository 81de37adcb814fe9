// Integrity status: tables of the satellites' integrity classes, kept as the
// flash section 4 store message (its header, the health, URA and alert
// tables and the spare word) so that storing copies nothing.
#pragma once
#include <cstdint>

#include "qbp_msg.h"

// Table layout: three kinds of 13 words, four 4-bit values a word; the value
// of satellite index c in kind k is the nibble at bits 4 (c mod 4) of word
// 13 k + c / 4. Satellite index: PRN 1..32, PRN - 87 for SBAS PRN 120..138.
#define SDB_INT_KIND_WORDS 13
#define SDB_INT_TABLE_WORDS 39
// Store message words: health table from word 6, URA table from word 45,
// alert table from word 84, spare word 123.
#define SDB_INT_W_HEALTH 6
#define SDB_INT_W_URA 45
#define SDB_INT_W_ALERT 84
#define SDB_INT_W_SPARE 123
#define SDB_INT_MSG_WORDS 124
#define SDB_INT_DEFAULT_WORD 0x2222u

// `flags`: tables loaded (from flash or by a clear); tables changed since
// the last store.
#define SDB_INT_F_LOADED 0x0001u
#define SDB_INT_F_CHANGED 0x0002u

typedef struct SDB_INT_DATA {
    uint16_t epoch_count;             // track epochs since the last store, up to 3
    uint16_t flags;
    uint16_t msg[SDB_INT_MSG_WORDS];  // 0x020B section 4 request, tables, spare word
} SDB_INT_Data;

extern SDB_INT_Data SDB_INT_data;
// Integrity class of the status values 0..4.
extern const int16_t SDB_INT_lookup[5];

// Epoch counter and flags 0, every table word 0x2222 (not loaded).
void SDB_INT_init(void);
// Takes the integrity tables of the section echo 0x0411; other ids change
// nothing.
void SDB_INT_ProcessConfig(QbpMsg* msg);
// Stores the tables and hands them to the self-prediction feature.
void SDB_INT_StoreState(void);
// Once per track epoch: store timing and consistency check.
void SDB_INT_Track(void);
// Integrity class of the PRN: -1 flagged, 0 no information (also while the
// tables are not loaded), 1 confirmed.
int16_t SDB_INT_GetIntegrityStatus(uint16_t prn);
// Word index within a table and nibble shift of the PRN in a kind: 1, or 0
// (assertion reported) for any other PRN or kind.
int16_t GetPositionIndices(uint16_t prn, uint16_t kind, uint16_t* word, uint16_t* shift);
// Status value 0..4 of the PRN in a kind of the health, URA or alert table.
void SDB_INT_SetHealthStatus(uint16_t prn, uint16_t kind, uint16_t value);
void SDB_INT_SetUraStatus(uint16_t prn, uint16_t kind, uint16_t value);
void SDB_INT_SetAlertStatus(uint16_t prn, uint16_t kind, uint16_t value);
// Bit 0: every table word back to 0x2222, tables loaded and stored at once.
void SDB_INT_clear(uint16_t bits);
