// Fix control: the epoch entry.
#pragma once

// Computes, checks and accepts the fix of one epoch.
void NAV_CalcNavSolution(void);
