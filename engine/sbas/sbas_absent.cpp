// SBAS is not built yet: the feature stays absent (its entry table empty).
#include "sbas_interface.h"

EXT_SBAS_INTERFACE EXT_SBAS_interface;

void EXT_SBAS_activate(void) {}
