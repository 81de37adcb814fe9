// Navigation is not built yet: the daemon's start and stop find it absent
// (no task). The geoid feature is built: its activation installs the model's
// entry.
#include "gs_geoid.h"
#include "nav_entries.h"
#include "nav_state.h"

NAV_STATE NavState;

GS_UNDULATION_FN GS_interface;

int Init_Subsystem_NAV_FUTURE(void) { return 0; }
void Stop_Subsystem_NAV(void) {}
void GS_activate(void) { GS_interface = gs_GetUndulation; }
