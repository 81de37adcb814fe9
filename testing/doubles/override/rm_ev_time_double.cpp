// Recording double of the receiver manager's time event, linked ahead of the
// real one: calls and the last arguments.
#include "entry_call_log.h"
#include "nav_time_doubles.h"
#include "rm_core.h"

void RM_EV_timeUpdated(int32_t deltaEpoch, int32_t deltaTime) {
    entry_call_log("RM_EV_timeUpdated");
    g_rmTimeEvents++;
    g_rmLastDeltaEpoch = deltaEpoch;
    g_rmLastDeltaTime = deltaTime;
}
