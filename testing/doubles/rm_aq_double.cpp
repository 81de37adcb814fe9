// Recording double of search planning's pending events.
#include "nav_core_calls.h"
#include "rm_aq.h"

void RM_AQ_processEvents(void) { nav_core_call("RM_AQ_processEvents"); }
