// Recording double of the SBAS feature's activation with its entry table,
// linked ahead of the real ones by the engine start test.
#include "entry_call_log.h"
#include "sbas_interface.h"

EXT_SBAS_INTERFACE EXT_SBAS_interface;

void EXT_SBAS_activate(void) { entry_call_log("EXT_SBAS_activate"); }
