// Recording double of the fix and satellite reports (linked ahead of the
// real ones).
#include "nav_core_calls.h"
#include "nav_report.h"

void NAV_sendFix(void) { nav_core_call("NAV_sendFix"); }
void NAV_sendSatData(void) { nav_core_call("NAV_sendSatData"); }
