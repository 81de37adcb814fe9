// Navigation is not built yet: the daemon's start and stop find it absent
// (no task), and the geoid entry stays null, which every reader tolerates.
#include "nav_entries.h"
#include "nav_state.h"

NAV_STATE NavState;

GS_UNDULATION_FN GS_interface;

int Init_Subsystem_NAV_FUTURE(void) { return 0; }
void Stop_Subsystem_NAV(void) {}
void GS_activate(void) {}
