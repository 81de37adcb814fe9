// Recording double of the SBAS feature's activation.
#include "entry_call_log.h"
#include "sbas_interface.h"

EXT_SBAS_INTERFACE EXT_SBAS_interface;

void EXT_SBAS_activate(void) { entry_call_log("EXT_SBAS_activate"); }
