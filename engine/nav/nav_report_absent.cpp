// The fix and satellite reports are not built yet: nothing is published.
#include "nav_report.h"

void NAV_sendFix(void) {}
void NAV_sendSatData(void) {}
