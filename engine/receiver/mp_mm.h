// Measurement monitors and quality checks: the track and acquisition
// monitors and the checks that add bits to the channel table's error words.
#pragma once

#include <cstdint>

#include "qbp_msg.h"

// An acquisition failure 0x0205.
void MP_MM_receiveAcqFailure(QbpMsg* msg);
// The track monitor of a track epoch (after the Doppler step).
void MP_MM_receiveTrack(QbpMsg* msg);
// An acquisition success 0x0204 (after the Doppler step filled entry 16).
void MP_MM_receiveAcqSuccess(QbpMsg* msg);
// Before the pseudoranges of a track epoch: a position not solved from the
// measurements that puts a tracked satellite far below its horizon, where
// the elevation masks leave fewer than four, is forgotten.
void MP_QM_PositionCheck(void);
// The quality checks of a track epoch (after the pseudoranges).
void MP_QM_QualityChecks(void);
// Pseudorange window (15,000-40,000 km; 17,000-30,000 km when narrow).
void MP_QM_PR_InRange(uint16_t narrow);
// Elevation mask and fallback mask, degrees.
void MP_QM_ELE_Check(uint16_t mask, uint16_t fallback);
// Pairwise pseudorange consistency (mode 0 compares pairs).
void MP_QM_CheckDiff(uint16_t mode, double limit);
// C/N0 consistency.
void MP_QM_PowerRaim(void);
