// SBAS message decoder: three decoder channels by GEO PRN, PRN masks by
// IODP, integrity states from the fast-correction messages, IGP masks by
// IODI, grid delays, test mode, and the bit readers over a 250-bit message.
#pragma once
#include <cstdint>

#include "qbp_msg.h"

#define SBAS_MSG_WORDS32 8          // addressable message: 8 x 32 bits
#define SBAS_MSG_BITS 256
#define SBAS_QBP_MSG_PRN 3          // 0x0202 word of the GEO PRN
#define SBAS_QBP_MSG_STAMP 8        // 0x0202 words of the time stamp
#define SBAS_QBP_MSG_BITS 10        // 0x0202 word of the first message bits
#define SBAS_TEST_EPOCHS 60
#define SBAS_ALERT_WINDOW 1200u

// Health states written with source 2.
#define SBAS_HS_REPEATED_ALERT 0
#define SBAS_HS_ALERT 1
#define SBAS_HS_NOT_MONITORED 2
#define SBAS_HS_MONITORED 4

// Decode one 0x0202 of a GEO (PRN 120..138).
void SBAS_HandleMsg(QbpMsg* msg);
// Channel record to its empty state (IODs and buffer indices 255).
void SBAS_InitChannel(uint16_t channel);
// Bit 0 = PRN 120: clear the channel of each lost GEO.
void SBAS_HandleLostPrnData(uint32_t mask);
// Clear and re-initialise the channel of a PRN; -1 when none, else the channel.
int16_t SBAS_ClearPrnData(uint16_t prn);
void SBAS_ClearIonoChannelData(uint16_t channel);
void SBAS_ClearIntegrityChannelData(uint16_t channel);
int16_t SBAS_GetChannelByPrn(uint16_t prn);
// Per epoch: selection tick, then the test-mode timers.
void SBAS_HandleTick(void);

// Next n (<= 16) bits at *position, right-aligned; bits beyond the 256
// addressable ones read as 0. Advances *position by n.
uint16_t SBAS_getnextbits(uint16_t* position, uint16_t n, const uint32_t* message);
// Bit index (word x 16 + bit, bit 0 = MSB) of the n-th set bit (from 0) in
// count words, or -1.
int16_t SBAS_getbitindex(const uint16_t* words, uint16_t count, uint16_t n);
uint16_t SBAS_bitcount(uint16_t value);

// Decoder steps (exposed for the frame and tests).
// 1 when a message with IODP p is to be applied; *gps / *sbas get the PRNs
// that left the mask at a transition (GPS bit 31 = PRN 1, SBAS bit 18 = PRN 120).
int SBAS_HandleIodpTransition(uint16_t channel, uint16_t iodp, uint32_t* gps, uint32_t* sbas);
// Apply count UDREIs read at *position to mask slots first..first+count-1.
void UpdateIntegrityStatus(uint16_t channel, uint16_t count, uint16_t first, uint16_t* position,
                           const uint32_t* message, int report_left, uint32_t gps_left,
                           uint32_t sbas_left, uint32_t stamp);
// Alert result for a PRN: 1 (alert) or 0 (repeated alert).
uint16_t SBAS_HandleAlertCondition(uint16_t prn, uint32_t stamp);
void SBAS_HandleMsg18(uint16_t channel, uint16_t* position, const uint32_t* message);
void SBAS_HandleMsg26(uint16_t channel, uint16_t* position, const uint32_t* message);
