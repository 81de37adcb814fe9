// Recording doubles of the search-planning and power-control entries the
// navigation task calls, linked ahead of the real ones.
#include "nav_core_calls.h"
#include "rm_aq.h"
#include "rm_pc.h"

void RM_AQ_processEvents(void) { nav_core_call("RM_AQ_processEvents"); }
void RM_PC_processTrackerDutyCyclingInfo(QbpMsg* m) {
    nav_core_call("RM_PC_processTrackerDutyCyclingInfo", m);
}
void RM_PC_IT_update(void) { nav_core_call("RM_PC_IT_update"); }
