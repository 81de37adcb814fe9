// Per-epoch operations of the fix: measurement variances and weights, mode
// switch, channel marking, dilutions of precision, position-jump check,
// altitude window, tunnel detection, figure of merit, last-good-fix
// confidence and altitude envelope, satellite counts and the debug messages
// 0x0603 kinds 6, 2 and 3.
#pragma once
#include <cstdint>

#include "nav_lsq.h"
#include "nav_state.h"
#include "sdb_si.h"
#include "ud_up.h"
#include "ud_uv.h"

double NAV_getCodeMeasVar(uint16_t channel);   // m^2
double NAV_getCarrMeasVar(uint16_t channel);   // (m/s)^2
// user: ECEF position or null.
double NAV_getSVPosVar(const SDB_SI_entry* entry, const double* user);
void NAV_ComputePosWeight(const SDB_SI_entry* const channels[16], double weights[16], int16_t count,
                          const double* user, double* variance_out);
void NAV_ComputeVelWeight(const SDB_SI_entry* const channels[16], double weights[16], double* variance_out);
int16_t NAV_ComputeResiduals(const SDB_SI_entry* const channels[16], const double pos[3], double residuals[16]);
// clock: the triple handed to KF_InitKalman.
int16_t NAV_SelectAlgorithm(NAV_STATE* state, const UD_position* position, const UD_velocity* velocity,
                            const double* clock);
void NAV_MarkAllChannelsUnused(const SDB_SI_entry* const channels[16]);
void NAV_MarkExcludedChannelsUnused(const SDB_SI_entry* const channels[16], uint16_t pos_mask, uint16_t vel_mask);
// dop: the nine doubles of NavState `dop`, or null.
int16_t NAV_DOP(const double* pos, const SDB_SI_entry* const* channels, uint16_t reported, double* dop);
// Jump flags: 1 horizontal, 2 vertical.
int16_t NAV_CheckPosJump(const SDB_SI_entry* const channels[16], NAV_STATE* state, const UD_position* pos,
                         const UD_velocity* vel);
int16_t NAV_SetMaxAltitude(void);
int16_t NAV_SetMinAltitude(void);
void NAV_CoarseDetectTNL(const SDB_SI_entry* const* channels);
void NAV_CalcFOM(void);
uint16_t NAV_LGF_FixConfidence(NAV_STATE* state);
void NAV_LGF_AltUncertainty(NAV_STATE* state, const UD_position* pos);
void NAV_GetStatChannels(NAV_STATE* state);
void NAV_FillCommonDebug(const NAV_STATE* state);
void NAV_FillLsqPosDebug(const NAV_VOLATILE* solution);
void NAV_FillLsqVelDebug(const NAV_VOLATILE* solution);
void NAV_FillKalmanDebug(const struct KF_STATE* kalman);
