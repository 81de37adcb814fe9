// Fix control is not built yet: no fix is computed.
#include "nav_fix.h"

void NAV_CalcNavSolution(void) {}
int32_t Nav_getEstTimeForEpheReady(uint16_t) { return -1; }
