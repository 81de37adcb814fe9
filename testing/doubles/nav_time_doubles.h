// Doubles of what time, position and velocity keeping read from modules not
// built yet: the receiver manager's records and events and the navigation
// state. The events are logged in
// the shared entry call log and counted here.
#pragma once
#include <cstdint>

#include "sdb_utc.h"

// RM_EV_timeUpdated: calls and the last arguments.
extern int g_rmTimeEvents;
extern int32_t g_rmLastDeltaEpoch;
extern int32_t g_rmLastDeltaTime;
// RM_SV_PositionEventHandler calls.
extern int g_rmPositionEvents;
// The database's UTC record that time keeping reads (source 2: defaults).
#define g_sdbUtc (*SDB_GetUtcPtr())

// Back to program-start state (records zero, scale 1.0, counters 0).
void nav_time_doubles_reset(void);
