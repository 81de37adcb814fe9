// Aiding, pre-RAIM, satellite failure tracking, RAIM and the algorithm
// mode of the fix.
#pragma once
#include <cstdint>

#include "nav_lsq.h"
#include "sdb_si.h"

struct NAV_STATE;
struct NAV_RESIDUAL_SET;

// Satellite failure tracking: one counter (0 to 7) per tracker channel and
// the count of epochs without a usable fix.
typedef struct NAV_SVFAIL_TABLE {
    int16_t count[16];
    int16_t nofix_epochs;
} NAV_SVFAIL_TABLE;

// Resets the aiding block (prior cleared, altitude aid from the algorithm
// record, covariances at their limits).
void NAV_InitAiding(NavAidBlock* block);
// Stores the algorithm mode (0 pedestrian, 1 generic) and the TCXO
// stability; 0, or -1 for a mode above 1.
int16_t NAV_configure(struct NAV_STATE* state, uint32_t mode, int16_t tcxo_ppb);

// Limits of a covariance state [position variance, |covariance|, velocity
// variance].
extern const double HorCovLimits[3];
extern const double VerCovLimits[3];
// RAIM thresholds by satellite count (index 0: 7 or more, 1: 6, 2: 5, 3: 4
// or fewer); -1 switches the test off.
extern const double pos_raim_fail_thr[4];
extern const double pos_raim_exclude_thr[4];

#define NAV_L1_WAVELENGTH 0.19029367279836487

// NAV_LsqRAIM results.
#define NAV_RAIM_FAIL 0x4000u
#define NAV_RAIM_IDENTIFIED 0x2000u
#define NAV_RAIM_NO_CHANNEL 0xC000u

// Propagates the aiding block by dt seconds from the user position and
// velocity.
void NAV_Aiding(struct NAV_STATE* nav_state, NavAidBlock* block, double dt);
void nav_prop2stateCov(double cov[3], double dt, double factor, double q, const double limits[3]);
// Sets `alt_unc` of the navigation state.
void nav_prop_altitudeUnc(struct NAV_STATE* nav_state, NavAidBlock* block);

// Screens the residual set: which 0x1 pseudoranges into pr_keep_out, 0x2
// Dopplers into dr_keep_out; prior may be null (default thresholds). 0.
int16_t NAV_PreRAIM2(const SDB_SI_entry* const channels[16], const struct NAV_RESIDUAL_SET* residual_set,
                     const NavAidBlock* prior, uint16_t* pr_keep_out, uint16_t* dr_keep_out, uint16_t which);
int16_t NAV_PreRAIM2_PR(const struct NAV_RESIDUAL_SET* residual_set, const NavAidBlock* prior, uint16_t* keep_out,
                        uint16_t trusted);
int16_t NAV_PreRAIM2_DR(const struct NAV_RESIDUAL_SET* residual_set, const NavAidBlock* prior, uint16_t* keep_out,
                        uint16_t trusted);
// Kept channel mask.
uint16_t nav_subraim(uint16_t valid, uint16_t trusted, const double residuals[16], double outer, double inner);
// Sorts count channel indices by values[index] ascending (stable).
void nav_sortresid(uint16_t count, uint16_t index[16], const double values[16]);

// Mask of the channels whose satellite is marked failed.
uint16_t NAV_SV_fail_get_mask(NAV_SVFAIL_TABLE* table, const SDB_SI_entry* const channels[16]);
// Counters and suspect mask after the fix; used_mask: the channels of the fix.
void NAV_SV_fail_update(NAV_SVFAIL_TABLE* table, uint16_t used_mask, const SDB_SI_entry* const channels[16],
                        const struct NAV_RESIDUAL_SET* residual_set);

// RAIM test of the least-squares position solution (mode 0): 0,
// NAV_RAIM_FAIL, NAV_RAIM_FAIL | NAV_RAIM_IDENTIFIED | k or NAV_RAIM_NO_CHANNEL.
uint16_t NAV_LsqRAIM(NAV_VOLATILE* solution, const SDB_SI_entry* const channels[16], uint16_t mask,
                     const double weights[16], int16_t mode, double var_scale);
// Channel to exclude, or -1.
int16_t NAV_LsqRAIM_correlate(NAV_VOLATILE* solution, const double weights[16], uint16_t mask, int16_t mode);
