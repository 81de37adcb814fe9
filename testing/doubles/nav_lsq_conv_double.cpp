// Double of the least-squares conversions: the solution keeps its cached
// geodetic and trigonometric fields.
#include "nav_lsq.h"

int16_t NAV_LSqConv(NAV_VOLATILE*, uint16_t) { return 0; }
