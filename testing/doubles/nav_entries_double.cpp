// Recording double of the geoid feature's activation.
#include "entry_call_log.h"
#include "nav_entries.h"

GS_UNDULATION_FN GS_interface;

void GS_activate(void) { entry_call_log("GS_activate"); }
