// The geoid feature's activation installs the model's entry.
#include "gs_geoid.h"
#include "nav_entries.h"

GS_UNDULATION_FN GS_interface;

void GS_activate(void) { GS_interface = gs_GetUndulation; }
