// Recording double of the log playback subsystem's start and stop (removed
// when log playback is built).
#include "entry_call_log.h"
#include "kavex_main.h"

void Init_Subsystem_PGML(void) { entry_call_log("Init_Subsystem_PGML"); }
void Stop_Subsystem_PGML(void) { entry_call_log("Stop_Subsystem_PGML"); }
