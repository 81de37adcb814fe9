// Navigation entries the engine frame calls at start and stop (the task
// "Nav", nav_task.cpp), and the geoid feature's entry.
#pragma once
#include <cstdint>

// Initialises navigation and creates the task "Nav"; the caller ignores the
// result.
int Init_Subsystem_NAV_FUTURE(void);
// Stops the navigation task; returns at once when it does not run.
void Stop_Subsystem_NAV(void);

// Geoid undulation in metres at a latitude and longitude in degrees; null
// until the geoid feature is activated (every reader tests it).
typedef double (*GS_UNDULATION_FN)(double latDeg, double lonDeg);
extern GS_UNDULATION_FN GS_interface;
// Installs the geoid entry.
void GS_activate(void);
