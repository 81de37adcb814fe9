// Recording double of power control's entries.
#include "nav_core_calls.h"
#include "rm_pc.h"

void RM_PC_processTrackerDutyCyclingInfo(QbpMsg* m) {
    nav_core_call("RM_PC_processTrackerDutyCyclingInfo", m);
}
void RM_PC_IT_update(void) { nav_core_call("RM_PC_IT_update"); }
