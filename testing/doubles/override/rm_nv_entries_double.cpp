// Recording double of the last good fix's message entries; a test that lists
// this file among its sources gets it ahead of the real entries.
#include "nav_core_calls.h"
#include "rm_nv.h"

void RM_NV_forcedLgf(QbpMsg* m) { nav_core_call("RM_NV_forcedLgf", m); }
void RM_NV_storeLgf(QbpMsg* m) { nav_core_call("RM_NV_storeLgf", m); }
