// Raw navigation-data feature of the satellite database: navigation-bit
// parity, subframe assembly from the chip's raw bits (0x0203), its entry
// table and activation. Every entry may be null and is tested before each
// call; the table is empty until `RAWDATA_activate` runs.
#pragma once
#include <cstdint>

#include "qbp_msg.h"

typedef struct RAWDATA_INTERFACE {
    int (*rawdata_init)(void);
    int (*rawdata_handler)(QbpMsg* msg);  // one 0x0203 message
    int (*get_sync)(uint16_t prn);
} RAWDATA_INTERFACE;

extern RAWDATA_INTERFACE RAWDATA_interface;

void RAWDATA_activate(void);

// Raw-bit message 0x0203: count word, then records of 8 words (PRN, bit 14
// reset / bits 0-7 signal level, chip epoch u32, 32 bits oldest in bit 0,
// one unused u32).
#define RAW_MAX_RECORDS 31
#define RAW_REC_WORDS 8
#define RAW_W_COUNT 3
#define RAW_W_RECORDS 4
#define RAW_F_RESET 0x4000u

#define RAW_SLOTS 16
#define RAW_REG_WORDS 12

// Assembly slot: the bit stream of one satellite as 30-bit words, newest
// in reg[11]; bits 31-30 of each element repeat the previous element's
// two newest bits (D29, D30).
typedef struct RAW_SUBF_SLOT {
    uint16_t owner;          // PRN; 0 free
    int32_t kind;            // 1
    uint16_t expected_id;
    uint16_t word_count;
    int16_t polarity;        // 0 upright, -1 inverted
    uint16_t bit_count;
    int16_t next_boundary;   // bit count (mod 2^16) of the next word end
    uint16_t sync_state;     // 0 searching, 1 synchronised, +1 per injection
    int32_t last_tow;        // -1 unset
    uint32_t last_epoch;     // all ones unset
    int32_t prev_epoch;      // -1 unset
    int16_t lowest_signal;   // 0x7FFF none
    uint32_t reg[RAW_REG_WORDS];
} RAW_SubfSlot;

// Partial slot: the last r words (11 - r .. 10) of a subframe, kept for a
// join with the same subframe one frame later.
typedef struct RAW_PARTIAL_SLOT {
    uint16_t owner;
    int32_t kind;            // 0
    uint16_t sf_id;
    uint16_t r;
    uint32_t flags;          // word error flags
    int16_t lowest_signal;
    uint32_t words[10];
} RAW_PartialSlot;

typedef struct RAW_STORE {
    RAW_SubfSlot subf[RAW_SLOTS];
    RAW_PartialSlot partial[RAW_SLOTS];
    RAW_SubfSlot* subfPtr[32];
    RAW_PartialSlot* partialPtr[32];
} RAW_Store;

extern RAW_Store raw;
// IS-GPS-200 parity equations D25..D30: bits 23-16 select d1..d8, bits
// 15-0 d9..d24.
extern const uint32_t db_parity_table[6];

int db_rawdata_Init(void);
int db_rawdata_Handler(QbpMsg* msg);
// -1 PRN outside 1..32; 2 after two or more injections since
// synchronisation; 1 synchronised without one; else 0.
int db_rawdata_getSync(uint16_t prn);
int db_rawdata_initSubf(uint16_t prn);
int db_rawdata_initPartial(uint16_t prn);
RAW_SubfSlot* db_rawdata_getSubfPtr(uint16_t set, uint16_t prn);
RAW_PartialSlot* db_rawdata_getPartialPtr(uint16_t set, uint16_t prn);
RAW_SubfSlot* db_rawdata_allocateSubf(uint16_t set, uint16_t prn);
RAW_PartialSlot* db_rawdata_allocatePartial(uint16_t set, uint16_t prn);
void db_rawdata_input_bit(RAW_SubfSlot* slot, RAW_PartialSlot* partial, uint32_t bit,
                          uint16_t prn, int16_t signal);
void db_rawdata_shift(RAW_SubfSlot* slot, uint32_t bit, int16_t signal);
void db_rawdata_sync(RAW_SubfSlot* slot, RAW_PartialSlot* partial, uint16_t prn);
void db_rawdata_inject(RAW_SubfSlot* slot, RAW_PartialSlot* partial, uint16_t prn);

// 1 when the word (previous D29, D30 in bits 31-30) passes parity, its data
// bits then rewritten upright; else 0.
int db_eval_parity(uint32_t* word);
// Word status 0, 1 (passed inverted: polarity toggled) or 7.
uint16_t db_parity_and_fix(int16_t* polarity, uint32_t* word, int allow_flip);
// Checks words 1..10, flags of the subframe out; status of the last word
// checked.
uint16_t db_parity(int16_t* polarity, uint32_t words[10], uint32_t* flags);
