// Time transfer and PPS record.
#pragma once
#include <cstdint>

#define RM_TT_PPS_DUE   0x0002u   // a PPS command is due
#define RM_TT_PHASE_DUE 0x0004u   // a measurement-phase command is due

typedef struct RM_TT_DATA {
    uint16_t flags;
    int32_t pps_epoch_ms;     // chip epoch of the next PPS edge
    uint16_t pps_msg[6];      // message 0x0216
} RM_TT_DATA;

extern RM_TT_DATA RM_TT_data;

#include "qbp_msg.h"

// PPS acknowledgement 0x070D.
void RM_TT_handlePPS_ack(QbpMsg* msg);
