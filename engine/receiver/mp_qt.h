// Measurement intake: the tracker channel table and the entries the
// navigation task calls for track and acquisition messages.
#pragma once
#include <cstdint>

#include "qbp_msg.h"

// Tracker channel table: 17 entries laid out as a complete debug message
// 0x0603 sub-id 1 (636 bytes) that the navigation task posts every epoch.
#define MP_QT_WORDS 318
extern uint16_t MP_QT_data[MP_QT_WORDS];

// Word index of channel entry k (0-16; 16 = latest acquisition success) and
// of the fields within an entry (entry byte offset / 2).
#define MP_QT_ENTRY_WORDS 18
#define MP_QT_ENTRY(k) (4 + MP_QT_ENTRY_WORDS * (k))
#define MP_QT_W_FLAGS 0      // bits 0-7 PRN, flag bits above
#define MP_QT_W_CN0 1        // low: C/N0 dB-Hz, high: quality value
#define MP_QT_W_CN0_HIST 2
#define MP_QT_W_CN0_REPORT 3
#define MP_QT_W_GOOD_BAD 4   // low: epochs without errors, high: with errors
#define MP_QT_W_LOSS 5       // low: epochs with flag 0x400, bits 8-10 since loss
#define MP_QT_W_AGE 6        // low: age; 0x1000 strong, 8-11 bit sync, 0x2000/0x4000
#define MP_QT_W_BIT 7
#define MP_QT_W_CODE 8
#define MP_QT_W_STATUS 9
#define MP_QT_W_ERROR 10     // 32 bits, words 10-11
#define MP_QT_W_QIDX 12
#define MP_QT_W_CN0_FILTER 13
#define MP_QT_W_FINE_CN0 14  // 32 bits, words 14-15
#define MP_QT_W_ACQ 16
#define MP_QT_W_ZERO 17
// Table words after the entries.
#define MP_QT_W_ACQ_FAIL 310   // 32 bits
#define MP_QT_W_TRACK_MAX 312
#define MP_QT_W_IN_TRACK 314   // 32 bits
#define MP_QT_W_LEFT 316       // 32 bits

// Channel flag bits (entry word 0).
#define MP_QT_FLAG_SYNC 0x0100u
#define MP_QT_FLAG_1000 0x0200u
#define MP_QT_FLAG_NO_20 0x0400u
#define MP_QT_FLAG_WEAK 0x0800u
#define MP_QT_FLAG_NO_08 0x1000u
#define MP_QT_FLAG_NO_04 0x2000u
#define MP_QT_FLAG_NO_400 0x4000u
#define MP_QT_FLAG_NO_02 0x8000u

// Error word bits (entry words 10-11).
#define MP_QT_ERR_BAD_PRN 0x00018020u
#define MP_QT_ERR_WEAK 0x00018040u
#define MP_QT_ERR_XCORR 0x00018100u
#define MP_QT_ERR_INTEGRITY 0x0001A000u
#define MP_QT_ERR_EPOCH 0x0001C000u
#define MP_QT_ERR_NO_POS 0x00018800u
#define MP_QT_ERR_NO_PR 0x00200000u
#define MP_QT_ERR_BITSYNC 0x04200000u
#define MP_QT_ERR_CN0_LOW 0x00019000u
#define MP_QT_ERR_PR_RANGE 0x00400000u
#define MP_QT_ERR_PR_DIFF 0x00800000u
#define MP_QT_ERR_ELEV 0x00018400u

// Memory slots.
#define MP_QT_MEM_USED 1
#define MP_QT_MEM_CN0_ZERO 2
#define MP_QT_MEM_XCORR 3

// Event history: 4 bits for each of 4 slots of each of 16 channels.
extern uint32_t MP_QT_memory[8];
// Fine C/N0 state: linear C/N0 and its averages over 2, 4, 8 epochs, and the
// update counters.
typedef struct MP_QT_FINE_CN0_STATE {
    double value[16][4];
    uint16_t count[16];
} MP_QT_FINE_CN0_STATE;
extern MP_QT_FINE_CN0_STATE MP_QT_fine_cn0_state;
// Number of set bits of each 4-bit value.
extern const uint32_t bitcount[16];
// The tracker channel count (12 or 16) the last track message of a known
// length showed, 0 before the first; kept for the life of the process.
extern uint16_t MP_channelCountDetected;
// 1 when the last track epoch was refused (its epoch counts disagreed);
// the refused epochs of the engine run.
extern uint16_t MP_epochRefused;
extern uint32_t MP_epochsRefused;

// Error word and channel flags of entry k.
static inline uint32_t MP_QT_error(uint16_t k) { return qbp_get32(MP_QT_data, MP_QT_ENTRY(k) + MP_QT_W_ERROR); }
static inline void MP_QT_orError(uint16_t k, uint32_t bits) {
    qbp_put32(MP_QT_data, MP_QT_ENTRY(k) + MP_QT_W_ERROR, MP_QT_error(k) | bits);
}
static inline uint16_t MP_QT_flags(uint16_t k) { return MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_FLAGS]; }

// Tracker channel 0-15 whose PRN byte equals the PRN, 255 when none (entry
// 16 is not searched).
uint16_t MP_QT_searchChannel(uint16_t prn);
// Initialises measurement processing (Doppler, pseudorange, channel table,
// time-of-week decoding).
void MP_init(void);
// One track epoch of a 0x0201 message.
void MP_processDataTrack(QbpMsg* msg);
// Channel bookkeeping of a track epoch.
void MP_preProcessDataTrack(QbpMsg* msg);
// An acquisition success 0x0204.
void MP_processDataAcqSuccess(QbpMsg* msg);

void MP_QT_init(void);
void MP_QT_clearChannelData(uint16_t index);
void MP_QT_initializeChannel(uint16_t index);
void MP_QT_setPrn(uint16_t index, uint16_t prn);
void MP_QT_clearMemory(uint16_t channel);
void MP_QT_setMemory(uint16_t channel, uint16_t slot);
void MP_QT_shiftMemory(void);
uint16_t MP_QT_getMemory(uint16_t channel, uint16_t slot, uint16_t n);
uint16_t MP_QT_isBadChannel(uint16_t index);
uint16_t MP_QT_isTrackerFull(void);
void MP_QT_setFineCn0(uint16_t channel, int16_t cn0);
double MP_QT_getFineCn0(uint16_t channel, uint16_t k);
