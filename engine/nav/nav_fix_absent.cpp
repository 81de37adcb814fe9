// Fix control is not built yet: no fix is computed.
#include "nav_fix.h"

void NAV_CalcNavSolution(void) {}
