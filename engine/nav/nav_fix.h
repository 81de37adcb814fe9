// Fix control: the epoch entry.
#pragma once
#include <cstdint>

// Computes, checks and accepts the fix of one epoch.
void NAV_CalcNavSolution(void);

// Seconds until the PRN's ephemeris is expected complete (0 when due), -1
// when no completion epoch is known.
int32_t Nav_getEstTimeForEpheReady(uint16_t prn);
