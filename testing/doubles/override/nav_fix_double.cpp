// Recording double of fix control's epoch entry.
#include "nav_core_calls.h"
#include "nav_fix.h"

void NAV_CalcNavSolution(void) { nav_core_call("NAV_CalcNavSolution"); }
