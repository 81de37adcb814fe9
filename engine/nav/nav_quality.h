// Channel selection and fix quality: the channels whose measurements may
// enter the fix, the channels reported, the quality grade of a solution and
// the accuracy figures of a Kalman fix.
#pragma once
#include <cstdint>

#include "nav_state.h"
#include "sdb_si.h"

struct KF_STATE;
struct NAV_RESIDUAL_SET;

// `accuracy_valid` bits of NavState.
#define NAV_ACC_EAST      0x01
#define NAV_ACC_NORTH     0x02
#define NAV_ACC_CORR      0x04
#define NAV_ACC_SPEED     0x08
#define NAV_ACC_HEADING   0x10
#define NAV_ACC_ALTITUDE  0x20
#define NAV_ACC_VSPEED    0x40

// Fills the channel table with this epoch's satellite positions and keeps
// the usable ones (checks bit 0: low half of the error word and flag
// 0x2000; bit 1: high half and flag 0x4000); sends the satellite debug
// message. Number of usable channels, also set in `used_mask`.
int16_t NAV_GetAvailChannels(const SDB_SI_entry* channels[16], uint16_t checks);
// The channels reported in the fix and satellite messages (`reported_mask`).
int16_t NAV_GetReportedChannels(const SDB_SI_entry* reported[16]);
// Quality 0, 2, 4, 6, 8 or 10 of the solution (stored in `quality`); may
// raise `pos_error`.
int16_t NAV_FixQuality(NAV_STATE* state, uint16_t result);
// Accuracy figures of a Kalman fix from its covariance and the residuals of
// the masked channels; nothing but clearing `accuracy_valid` otherwise.
void NAV_CalcQuality(struct KF_STATE* kalman, const struct NAV_RESIDUAL_SET* residuals, uint16_t mask);
// Limits the accuracy figures to their reporting ranges.
void NAV_QualityCheckValues(void);
// Position uncertainty, m: the square root of the horizontal position
// variance.
double NAV_Cov2Unc(const double horizontal[3], const double vertical[3]);
