// Subframe intake of the satellite database: the subframe input record that
// every producer of subframes hands in, the checks and dispatch of one
// subframe, broadcast week and time of week, and the bit-field extractors
// the database's decoders share.
#pragma once
#include <cstdint>

#include "qbp_msg.h"
#include "sdb_ephe.h"

// Subframe message 0x0202: 32 words (64 bytes).
#define SDB_SF_MSG_WORDS 32

// Subframe input record (built on the stack by each producer).
typedef struct SDB_SF_INPUT {
    uint16_t control;         // bit 0 week may be confirmed; bits 1-2 attribute
    uint16_t origin;          // origin word
    uint16_t prn;             // 1..32
    uint16_t sf_id;           // 1..5
    uint16_t iod;             // all ones on input; set by the intake
    uint32_t fit_s;           // all ones: none
    uint32_t age_s;           // all ones: none
    int16_t attribute;        // for the almanac encoder; 0 from the chip
    uint32_t word_flags;      // 3 bits per word
    const uint32_t* words;    // the ten navigation words
    uint16_t signal;          // C/N0, dB-Hz
    int32_t epoch;            // chip epoch, ms; -1 unknown
    uint16_t reference;       // set by the intake: toc, toe or SF3 w4 low 16 bits
    SDB_EpheRecord* record;   // set by the intake
} SDB_SF_input;

// Word error flags of word n (1..10).
#define SDB_WF_MASK(n) (0x7u << (3 * ((n) - 1)))

// Subframe buffer `g_sdb_SfPtrs`.
#define SDB_SF_PTRS 16
typedef struct SDB_SF_PTRS_REC {
    uint16_t count;
    QbpMsg* msg[SDB_SF_PTRS];
    uint8_t scratch[32];
} SDB_SF_Ptrs;

extern SDB_SF_Ptrs g_sdb_SfPtrs;
extern uint16_t g_sdb_LegacySubframeMessages;

int16_t sdb_msgBuffering(SDB_SF_Ptrs* buffer, QbpMsg* msg);
int16_t sdb_subframeBatch(SDB_SF_Ptrs* buffer);
void sdb_resetSubframePtrs(SDB_SF_Ptrs* buffer);
int16_t sdb_Subframe(SDB_SF_input* input);
int16_t sdb_CheckDefaultNavMsg(const uint32_t* words);
int16_t sdb_TowConfirm(uint16_t prn, uint32_t word_flags, const uint32_t* words, int32_t epoch);

// Broadcast time record.
void db_setTowBrdc(uint32_t tow_ms, int32_t epoch, uint16_t quality);
void db_setWeekBrdc(uint16_t week, int32_t epoch, uint16_t quality, uint16_t time_quality);
void db_setWeekTowBrdc(uint16_t week, uint32_t tow_ms, int32_t epoch, uint16_t quality);
int16_t db_getWeekTowBrdc(uint16_t* week, uint32_t* tow_ms);
void sdb_TimeForget(void);

// The engine's current week and TOW: 0, or -1 when not known.
int16_t sdb_GetGpsWeekTow(uint16_t* week, uint32_t* tow_ms);
int16_t sdb_GetGpsWeek(uint16_t* week);
int16_t sdb_GetGpsTow(uint32_t* tow_ms);

// 1 not confirmed, 0 confirmed healthy / no alert, -1 unhealthy / alert.
int16_t sdb_GetHealthRealtime(uint16_t prn);
int16_t sdb_GetAlertRealtime(uint16_t prn);

uint32_t sdb_bits(uint32_t value, int shift, int n);
int32_t sdb_sbits(uint32_t value, int shift, int n);
uint16_t sdb_getword(uint32_t value, int shift);

// Week candidate of the broadcast subframes 1 (-1 none) and its count of
// consecutive equal readings; almanac reference (WNa << 8 | toa) per
// transmitting PRN; subframe id history.
extern int16_t g_sdb_WeekCandidate;
extern uint16_t g_sdb_WeekValidationCounter;
extern uint16_t g_sdb_AlmanacWeekToa[33];
extern int16_t g_sdb_Subframe;
extern int16_t g_sdb_SubframeOld;

// Reset of the database's generic working state: the broadcast time record,
// subframe buffer and history, TOW trackers, week candidate, legacy-format
// flag, store buffer flags, the store/send counters and the core's
// bookkeeping (selected origins, removal logs, time left, estimates,
// presence masks, debug messages).
int16_t db_initGeneric(void);
// Week candidate state (also reset by the database's clear).
void sdb_sf_ResetWeekCandidate(void);

// A full week of the chip's clock (rank UD_TM_WREF_CLOCK) or of the stored
// state (UD_TM_WREF_STORED), noted as a reference for the broadcast week
// unless refused (see UD_TM_NoteWeekReference). When the engine's week lies
// a cycle or more from it and is of a lower rank (a guess, or a week made
// near the stored state when the clock speaks), the week is forgotten with
// the ephemerides decoded under it, and confirmed again from the next
// subframes; an agreeing reference raises the week's rank to its own.
void sdb_WeekGiven(uint16_t week, uint16_t rank);
// Start state of the above: no reference noted.
void sdb_WeekReferencesInit(void);
