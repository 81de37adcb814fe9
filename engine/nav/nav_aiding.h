// Aiding, satellite failure tracking and the algorithm mode of the fix.
#pragma once
#include <cstdint>

#include "nav_lsq.h"

struct NAV_STATE;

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
