// Chip command builders: the static record `gc` holding every command
// buffer, the rings that keep a sent buffer untouched until the chip link has
// read it, and the builders. Every command leaves from port 3 for port 0.
#pragma once
#include <cstdint>

#include "qbp_msg.h"

// Sizes in words and ring lengths.
#define RM_GC_DELAY_WORDS 4
#define RM_GC_TCXO_WORDS 6
#define RM_GC_TCXO_RING 8
#define RM_GC_PPS_WORDS 8
#define RM_GC_SAT_WORDS 16
#define RM_GC_SAT_RING 20
#define RM_GC_DISABLE_WORDS 12
#define RM_GC_DISABLE_RING 4
#define RM_GC_CMD_WORDS 6
#define RM_GC_CMD_RING 6
#define RM_GC_PRN_PROTECT_WORDS 6
#define RM_GC_RTC_WRITE_WORDS 18

// 0x0703 measurement-phase delay.
#define RM_GC_DELAY_W_SHIFT 3        // int16, whole chip ms (-30 ... +30)

// 0x0704 clock offset and uncertainty.
#define RM_GC_TCXO_W_OFFSET 3        // int16, ppb
#define RM_GC_TCXO_W_UNC 4           // uint16, ppb
#define RM_GC_TCXO_W_REASON 5        // uint16

// 0x0705 chip control command (reply tag in bits 13-15 of the flags word).
#define RM_GC_CMD_W_CODE 3           // uint16
#define RM_GC_CMD_W_VALUE 4          // int32 (words 4-5)

// Command codes.
enum {
    RM_GC_CMD_STOP = 1,
    RM_GC_CMD_AG_LEAVE_1 = 2,
    RM_GC_CMD_AG_LEAVE_2 = 3,
    RM_GC_CMD_START = 4,
    RM_GC_CMD_SLEEP = 5,
    RM_GC_CMD_NV_REQUEST = 10,
    RM_GC_CMD_CLEAR = 11,
    RM_GC_CMD_AG_START = 12,
    RM_GC_CMD_TRACKER_DC_ON = 14,
    RM_GC_CMD_TRACKER_DC_OFF = 15
};

// 0x0706 satellite search request.
#define RM_GC_SAT_W_PRIORITY 3       // uint16
#define RM_GC_SAT_W_DOPPLER 4        // int16, Hz
#define RM_GC_SAT_W_DOPPLER_UNC 5    // uint16, Hz
#define RM_GC_SAT_W_RESERVED 6       // uint16, 0
#define RM_GC_SAT_W_CODE_PHASE 7     // uint16, 1/64 chip counted down from 65472
#define RM_GC_SAT_W_WINDOW 8         // uint16, 1/64 chip half-width, 0xFFFF unknown
#define RM_GC_SAT_W_SENSITIVITY 9    // uint16
#define RM_GC_SAT_W_BIT_EDGE 10      // uint16, ms to the next data-bit edge, 0x7FFF unknown
#define RM_GC_SAT_W_KIND 11          // uint16, search kind
#define RM_GC_SAT_W_EPOCH 12         // int32 (words 12-13), chip epoch ms
#define RM_GC_SAT_W_MASK 14          // uint32 (words 14-15): GPS bit PRN-1, SBAS bit PRN-120

// 0x0707 search and tracking disable masks.
#define RM_GC_DIS_W_RESERVED 3       // uint16, 0
#define RM_GC_DIS_W_GPS_SEARCH 4     // uint32, bit PRN-1 (all ones: every GPS search)
#define RM_GC_DIS_W_GPS_TRACK 6      // uint32, bit PRN-1
#define RM_GC_DIS_W_SBAS_SEARCH 8    // uint32
#define RM_GC_DIS_W_SBAS_TRACK 10    // uint32, bit PRN-120

// 0x0708 PPS timing.
#define RM_GC_PPS_W_EDGE_SUB 3       // int16, sub-epoch counts
#define RM_GC_PPS_W_EDGE_MS 4        // int32 (words 4-5), chip epoch ms
#define RM_GC_PPS_W_PERIOD_MS 6      // uint16
#define RM_GC_PPS_W_PERIOD_SUB 7     // uint16

// 0x070A chip real-time-clock write (built by the real-time-clock module).
#define RM_GC_RTC_W_FLAGS 3          // uint16
#define RM_GC_RTC_W_EPOCH_MS 4       // int32
#define RM_GC_RTC_W_EPOCH_SUB 6      // int32
#define RM_GC_RTC_W_UNC 8            // int32
#define RM_GC_RTC_W_TOW 10           // int32, ms
#define RM_GC_RTC_W_FRAC 12          // uint32, sub-ms fraction x 4294967295.0
#define RM_GC_RTC_W_WEEK 14          // uint16
#define RM_GC_RTC_W_CAL 15           // uint16
#define RM_GC_RTC_W_RESERVED 16      // int32, 0

// 0x070C PRN protect.
#define RM_GC_PROT_W_MASK 4          // int32 (words 4-5)

typedef struct RM_GC_RECORD {
    uint16_t delay[RM_GC_DELAY_WORDS];
    uint16_t tcxo[RM_GC_TCXO_RING][RM_GC_TCXO_WORDS];
    uint16_t pps[RM_GC_PPS_WORDS];
    uint16_t sat[RM_GC_SAT_RING][RM_GC_SAT_WORDS];
    uint16_t disable[RM_GC_DISABLE_RING][RM_GC_DISABLE_WORDS];
    uint16_t cmd[RM_GC_CMD_RING][RM_GC_CMD_WORDS];
    uint16_t prn_protect[RM_GC_PRN_PROTECT_WORDS];
    uint16_t cmd_index;
} RM_GC_RECORD;

extern RM_GC_RECORD gc;
// Ring indices kept outside `gc` (0xFFFF: disable ring not yet set up).
extern uint16_t g_index_tcxo;
extern uint16_t g_index_sat;
extern uint16_t g_index_disable;

// Zeroes `gc` and marks the disable ring for set-up at its next use.
void RM_GC_Init(void);
void RM_GC_sendCmd(uint16_t tag, uint16_t code, int32_t value);
// Next empty 0x0706 of the search ring; the caller fills it and passes it to
// RM_GC_sendSat.
QbpMsg* RM_GC_getSat(void);
void RM_GC_sendSat(QbpMsg* request);
void RM_GC_sendDelay(int16_t correction);
void RM_GC_sendTcxo(int16_t offsetHz, uint16_t uncertaintyHz, uint16_t reason);
void RM_GC_sendPps(int32_t edgeEpochMs, int16_t edgeSubCount, uint16_t periodMs,
                   uint16_t periodSubCount);
void RM_GC_sendRtcWrite(QbpMsg* message);
// The current 0x0707 collecting disable bits.
QbpMsg* RM_GC_getDisable(void);
// Sends the current 0x0707 when any mask bit is set and starts a fresh one.
void RM_GC_sendDisable(void);
void RM_GC_sendRtcRead(QbpMsg* message);
void RM_GC_sendPrnProtect(int32_t mask);
