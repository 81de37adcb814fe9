// Satellite configuration code table (section 25), suspect record
// (section 26) and real-time monitoring record (section 19) of the
// satellite database, with their store, read and erase requests.
#pragma once
#include <cstdint>

#include "sdb_calls.h"

// Store message of the code table: header, section 25, 0x1001, 0, week of
// the last store, 0, TOW s of the last store (s32), then from word 10 x PRN
// one 10-word entry per PRN 1 to 32: code word, LAN week, LAN toe (u32),
// Omega0 and Omega-dot (QBP doubles).
#define SDB_SVCODE_MSG_WORDS 330
#define SDB_SVCODE_ENTRY(prn) (10 * (size_t)(prn))
extern uint16_t sdb_qbp_SvCodeMsg[SDB_SVCODE_MSG_WORDS];

// Suspect record message: section 26, 0x1001, 0, week, 0, TOW s (s32),
// suspect mask (u32 at word 10).
#define SDB_SVSUSPECT_MSG_WORDS 12
extern uint16_t sdb_qbp_SvSuspectMsg[SDB_SVSUSPECT_MSG_WORDS];

// Monitoring record words: 0 week, 1 TOW / 16 s, 2-3 changed mask, 4 + PRN
// monitor word, 37 store counter.
#define SDB_RTM_WEEK 0
#define SDB_RTM_TOW16 1
#define SDB_RTM_CHANGED 2
#define SDB_RTM_PRN(prn) (4 + (prn))
#define SDB_RTM_COUNTER 37
#define SDB_RTM_STORE_WORDS 44
#define SDB_RTM_READ_WORDS 8
#define SDB_ERASE_WORDS 8

// Code word fields.
#define SDB_SVCODE_NONE 0xFFFFu
#define SDB_SVCODE_CODE(w) ((uint16_t)((w) & 0x7u))
#define SDB_SVCODE_MODIFIER(w) ((uint16_t)(((w) >> 3) & 0x3u))
#define SDB_SVCODE_VALIDITY(w) ((uint16_t)(((w) >> 12) & 0x7u))

// Orbital-plane reference of a PRN.
typedef struct SDB_SV_LAN {
    uint16_t prn;
    uint16_t week;       // 0xFFFF none
    uint32_t toe;        // s, all ones none
    double omega0;       // rad
    double omega_dot;    // rad/s
} SDB_SvLan;

// PRN outside 1 to 32: code 7, modifier 3, validity 7 (nothing known).
uint16_t DB_getSvConfigCode(uint16_t prn);
uint16_t DB_getSvConfigCodeModifier(uint16_t prn);
uint16_t DB_getSvConfigValidity(uint16_t prn);
// Code and modifier masked to 3 and 2 bits; a validity above 7 and a PRN
// outside 1 to 32 change nothing.
void db_setSvConfigCode(uint16_t prn, uint16_t value);
void db_setSvConfigCodeModifier(uint16_t prn, uint16_t value);

// 0 with the reference filled in (request->prn set by the caller), -3 PRN
// outside 1 to 32, -2 configuration code 7, -1 no reference.
int16_t db_getSvLAN(SDB_SvLan* request);
// A configuration change confirmed on page 25.
void db_updateSvConfig(uint16_t prn, uint16_t code);

// Erase requests of sections 19, 25 and 26 (two buffers each, in turn).
void sdb_rtm_eraseFlash(void);
void sdb_svcode_eraseFlash(void);
void sdb_svsuspect_eraseFlash(void);
