// UTC and ionosphere parameters of the satellite database (subframe 4 page
// 18, assistance or defaults): the decoded block `db`, the raw page record
// `UIc`, their messages and flash sections. Time keeping reads the UTC
// record, the ionosphere model the ionosphere record.
#pragma once
#include <cstdint>

#include "qbp_msg.h"

typedef struct SDB_UTC {
    int32_t rx_tow_s;         // reception time of week, s (-1 none)
    uint16_t rx_week;         // reception GPS week (0xFFFF none)
    int16_t dt_ls;            // leap seconds before the event, s
    uint32_t tot;             // reference time, s
    uint16_t wn_t;            // reference week modulo 256
    uint16_t wn_lsf;          // leap-second event week modulo 256
    uint16_t dn;              // day of the event, 1 to 7
    int16_t dt_lsf;           // leap seconds after the event, s
    double a0;                // s
    double a1;                // s/s
    uint16_t source;          // 0 broadcast page, 1 assistance, 2 defaults
} SDB_UTC;

// Klobuchar coefficients: alpha in s, s/semicircle^n; beta in s,
// s/semicircle^n.
typedef struct SDB_IONO {
    int32_t rx_tow_s;         // reception time of week, s (-1 none)
    uint16_t rx_week;         // reception GPS week (0xFFFF none)
    double alpha[4];
    double beta[4];
    uint16_t source;          // 0 broadcast page, 1 assistance, 2 defaults
} SDB_IONO;

#define SDB_UTC_SOURCE_BRDC 0
#define SDB_UTC_SOURCE_ASSIST 1
#define SDB_UTC_SOURCE_DEFAULTS 2

// Decoded block: completed 1024-week cycles, then the two records.
typedef struct SDB_DB_BLOCK {
    uint16_t week_cycles;
    SDB_UTC utc;
    SDB_IONO iono;
} SDB_DbBlock;
extern SDB_DbBlock db;

// Raw page record of subframe 4 page 18.
#define SDB_UI_DATA_BYTES 24
typedef struct SDB_UI_RECORD {
    uint16_t mask_a;          // bit 0 word 10 low part, 1 key, 2 ID byte, 3 not published with time
    uint16_t mask_b;          // two bits per word (see sdb_ui.cpp)
    uint16_t rx_week;
    uint16_t rx_tow16;        // time of week / 16 s
    uint16_t key;             // WNt << 8 | tot
    uint16_t id;              // bits 0-7 ID byte, 8-9 and 10-11 source
    uint8_t data[SDB_UI_DATA_BYTES];
} SDB_UiRecord;
extern SDB_UiRecord UIc;

// The records (never null).
SDB_UTC* SDB_GetUtcPtr(void);
SDB_IONO* SDB_GetIonoPtr(void);
// QBPMSG_SDB_UTC 0x020A and QBPMSG_SDB_IONO 0x0213 from `db`.
void SDB_SendUtc(void);
void SDB_SendIono(void);

// Raw page: reset, merge of one reception (0, -1 not rebuildable, -2
// default fill pattern), rebuild of words 3 to 10 (words_out[0..9], page
// word n at index n - 1; 0 or -1 when a pending bit of the masks is set:
// mask_a bits 0-2, mask_b), decoding into two records, and rebuild plus
// decoding into `db`.
void sdb_ui_Init(void);
int16_t sdb_ui_Encode(const uint32_t* words, uint32_t word_flags, uint16_t source);
int16_t sdb_ui_Decode(uint32_t* words_out, const SDB_UiRecord* record, uint16_t mask_a,
                      uint16_t mask_b);
int16_t sdb_ui_Decode2(SDB_UTC* utc, SDB_IONO* iono, const uint32_t* words,
                       const SDB_UiRecord* record);
int16_t sdb_ui_Get(void);
// Publication and storage of the complete page `UIc`: 0, -1 defaults
// record, -2 key already stored, -3 not decodable, -5 already published
// with time, -6 incomplete.
int16_t sdb_ui_StoreBrdcRecord(SDB_UiRecord* record);

// Messages, flash sections 20 and 21, read-backs 0x0412 and 0x0413.
void db_utc_Send(void);
void db_iono_Send(void);
void db_utc_Store(void);
void db_iono_Store(void);
void db_utc_Put(const QbpMsg* msg);
void db_iono_Put(const QbpMsg* msg);
void db_utc_eraseFlash(void);
void db_iono_eraseFlash(void);
void db_utc_loadDefaults(void);
void db_iono_loadDefaults(void);
// Every fifth call sends both messages.
int16_t sdb_ui_qbp_SendNext(void);
