// Time-of-week decoding: the GPS time of the chip's measurement epoch from
// the tracked channels, handed to time keeping.
#pragma once
#include <cstdint>

#include "qbp_msg.h"
#include "ud_tm.h"

typedef struct MP_TD_REVERT {
    int32_t epoch_ms;         // epoch of the latest approximate decoding
    UD_TM_time saved;         // engine time just before it
} MP_TD_REVERT;
extern MP_TD_REVERT time_revert;
// Predicted reception times of the precise decoding.
extern int32_t rec_ms[16];
extern double rec_fms[16];

void MP_TD_Init(void);
void MP_TD_clear(void);
void MP_TD_TowCalc(QbpMsg* msg);
// Approximate time of week: the number of candidates used; the candidate
// PRN list (16 entries, 0 after the last) goes to `list`.
int16_t td_towCalcApproximate(const QbpMsg* msg, UD_TM_time* stamp, uint16_t* list);
// Precise time: satellites used, 0 none with a position, -1 refused.
int16_t td_towCalcPrecise(const QbpMsg* msg, UD_TM_time* stamp, const uint16_t* list, int16_t n);
int16_t MP_TD_receiveAcqSuccess(QbpMsg* msg);
int16_t MP_TD_Revert(int32_t epoch);
