// Recording double of navigation's start, stop and geoid activation.
#include "entry_call_log.h"
#include "nav_entries.h"

GS_UNDULATION_FN GS_interface;

int Init_Subsystem_NAV_FUTURE(void) {
    entry_call_log("Init_Subsystem_NAV_FUTURE");
    return 0;
}
void Stop_Subsystem_NAV(void) { entry_call_log("Stop_Subsystem_NAV"); }
void GS_activate(void) { entry_call_log("GS_activate"); }
