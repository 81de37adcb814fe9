// Time transfer and PPS record.
#pragma once
#include <cstdint>

#define RM_TT_PPS_DUE   0x0002u   // a PPS command is due
#define RM_TT_PHASE_DUE 0x0004u   // a measurement-phase command is due

typedef struct RM_TT_DATA {
    uint16_t flags;
    int32_t pps_epoch_ms;     // chip epoch of the next PPS edge
    uint16_t pps_msg[6];      // message 0x0216
    uint16_t pps_sent;        // a PPS command went to the chip since start
    int32_t pps_first_ms;     // the edge of the first one
} RM_TT_DATA;

extern RM_TT_DATA RM_TT_data;

#include "qbp_msg.h"

#define RM_TT_PPS_TIME_WORDS 6

void RM_TT_init(void);
// Position of the current epoch within its GPS second, ms.
double RM_TT_Current_offset(void);
// After each accepted fix, in this order: measurement-phase shift 0x0703
// and PPS timing 0x0708, each once per clock correction.
void RM_TT_setMeasPhase(void);
void RM_TT_setPPS(void);
// PPS acknowledgement 0x070D: publishes the pulse's UTC second as 0x0216,
// only for a pulse at or after the first edge commanded since start.
void RM_TT_handlePPS_ack(QbpMsg* msg);
