// Fix control: the epoch entry, the estimator branches, plausibility, dead
// reckoning and the hand-over of an accepted fix; the first-fix and
// re-acquisition rules.
#pragma once
#include <cstdint>

#include "nav_geometry.h"
#include "nav_state.h"
#include "sdb_si.h"
#include "ud_up.h"
#include "ud_uv.h"

// Result bits of one epoch.
#define NAV_RES_POS       0x0001u
#define NAV_RES_POS_3D    0x0002u
#define NAV_RES_VEL       0x0010u
#define NAV_RES_VEL_3D    0x0020u
#define NAV_RES_FIX       0x0100u
#define NAV_RES_MEASURED  0x0200u

// `status` bits of the acceptance checks.
#define NAV_STATUS_ALTITUDE   0x0008u
#define NAV_STATUS_SPEED      0x0020u
#define NAV_STATUS_VSPEED     0x0040u
#define NAV_STATUS_FIRST_HELD 0x0200u
#define NAV_STATUS_REACQ_HELD 0x0400u
#define NAV_STATUS_NOT_3D     0x1000u
#define NAV_STATUS_HDOP       0x2000u

// `control` bits of the re-acquisition stage enables.
#define NAV_CONTROL_ENABLE_1  0x0001u
#define NAV_CONTROL_ENABLE_4  0x0004u

// Computes, checks and accepts the fix of one epoch.
void NAV_CalcNavSolution(void);

// The working records of the epoch (read by the tests and the reports of
// the same epoch).
typedef struct NAV_FIX_WORK {
    const SDB_SI_entry* channels[16];
    NavResidualSet residuals;
    UD_position position;
    UD_velocity velocity;
    double clock[3];          // clock term m, drift m/s, drift sigma m/s
    double horizontal[3];
    double vertical[3];
    uint16_t result;
} NAV_FIX_WORK;

extern NAV_FIX_WORK NAV_fix_work;

uint16_t NAV_ComputeFix(const SDB_SI_entry* channels[16], double dt, double horizontal[3], double vertical[3],
                        UD_position* position, UD_velocity* velocity, double clock[3], NavResidualSet* residuals);
uint16_t NAV_LsqBranch(const SDB_SI_entry* const channels[16], int16_t n);
uint16_t NAV_KalmanBranch(const SDB_SI_entry* const channels[16], int16_t n, double delta_epoch,
                          NavResidualSet* residuals);
// 0 accepted, -1 refused.
int16_t NAV_CheckSolution(uint16_t result);
// 0 plausible, -1 refused.
int16_t NAV_ValidateSolution(const SDB_SI_entry* const channels[16], const UD_position* position,
                             const UD_velocity* velocity, const double clock[3]);
// 0 when a dead-reckoned fix is produced, -1 otherwise.
int16_t NAV_DeadReckoning(const NavAidBlock* aiding, UD_position* position, UD_velocity* velocity, double clock[3]);
int16_t NAV_UpdateSolution(UD_position* position, UD_velocity* velocity, double clock[3],
                           const SDB_SI_entry* const channels[16]);

// First-fix and re-acquisition rules: 0 accept, -1 hold back.
int16_t NAV_FirstFixValidation(NAV_STATE* state, uint16_t result);
int16_t NAV_ReacqCheck(NAV_STATE* state, uint16_t result);
// Wait epochs of a first-fix table (ten entries) for the solution.
uint16_t NAV_getWaitEpoch(NAV_STATE* state, const int32_t table[10], uint16_t result);
// Re-acquisition stage enables (`control` bits 0x0001, 0x0002, 0x0004).
void NAV_checkEnableMasks(NAV_STATE* state);
int16_t Nav_countBits(uint32_t value);

// Seconds until the PRN's ephemeris is expected complete (0 when due), -1
// when no completion epoch is known.
int32_t Nav_getEstTimeForEpheReady(uint16_t prn);
