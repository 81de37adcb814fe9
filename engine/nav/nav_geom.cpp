// Geometry of the fix: line of sight and range.
#include "nav_geom.h"

#include <cmath>

double NAV_ComputeLos(const SDB_SI_entry* entry, const double pos[3], double los_out[3]) {
    const double d[3] = {entry->x - pos[0], entry->y - pos[1], entry->z - pos[2]};
    const double range = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (int k = 0; k < 3; ++k)
        los_out[k] = d[k] / range;
    return range;
}
