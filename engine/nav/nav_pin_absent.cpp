// Position pinning is not built yet: positions pass unchanged.
#include "nav_pin.h"

void NAV_openLoopPinning(const struct SDB_SI_ENTRY* const[16], UD_position*, UD_velocity*, const double*,
                         NAV_STATE*) {}
void NAV_StaticFilter(UD_position*, NAV_STATE*) {}
void NAV_exitStatic(NAV_STATE*) {}
