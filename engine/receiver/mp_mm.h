// Measurement monitors: the acquisition failure intake.
#pragma once

#include "qbp_msg.h"

// An acquisition failure 0x0205.
void MP_MM_receiveAcqFailure(QbpMsg* msg);
// The track monitor of a track epoch (after the Doppler step).
void MP_MM_receiveTrack(QbpMsg* msg);
// An acquisition success 0x0204 (after the Doppler step filled entry 16).
void MP_MM_receiveAcqSuccess(QbpMsg* msg);
// The quality checks of a track epoch (after the pseudoranges).
void MP_QM_QualityChecks(void);
