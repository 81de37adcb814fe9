// Geometry of the fix: line of sight and range from a position to a
// satellite.
#pragma once

#include "sdb_si.h"

// Range from pos (ECEF, m) to the satellite of the entry; los_out becomes
// the unit vector from pos to the satellite. A zero range is not guarded.
double NAV_ComputeLos(const SDB_SI_entry* entry, const double pos[3], double los_out[3]);
